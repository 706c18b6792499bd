/*
 * Registers a user at a SIP registrar over TCP with digest authentication. RegisterOverTcp sends a
 * REGISTER without credentials, takes the nonce from the answer, and repeats the request with the
 * next CSeq and an Authorization header. TcpRegisterRequest builds both; whether a nonce is given
 * decides if credentials go in. Answers are read only up to their blank line, so the connection
 * stays usable for what follows.
 */
#include "support/siptcpregister.h"

#include "hallisto/media/sip/sipdigest.h"

#include <vector>

std::string TcpRegisterRequest(const std::string& user, const std::string& password, const std::string& from,
                               const std::string& callId, int cseq, int seconds, const std::string& nonce)
{
    std::string authorization;
    if (!nonce.empty()) {
        // The digest for qop=auth: the hash of user, realm and password, then nonce, count, client
        // nonce and qop, then the hash of method and URI. The registrar recomputes it from the
        // header below, so the values in both places must agree.
        const std::string response = Md5Hex(Md5Hex(user + ":10.200.0.1:" + password) + ":" + nonce +
                                            ":00000001:c0ffee:auth:" + Md5Hex("REGISTER:sip:10.200.0.1"));
        authorization = "Authorization: Digest username=\"" + user + "\", realm=\"10.200.0.1\", nonce=\"" + nonce +
                        "\", uri=\"sip:10.200.0.1\", response=\"" + response +
                        "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\"\r\n";
    }
    const std::string number = std::to_string(cseq);
    // The branch joins call ID and CSeq, so each request is a transaction of its own: call ID "a"
    // with CSeq 1 and 2 gives z9hG4bKra1 and z9hG4bKra2.
    return "REGISTER sip:10.200.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + from + ":5099;branch=z9hG4bKr" + callId + number +
           "\r\nFrom: <sip:" + user + "@10.200.0.1>;tag=1\r\nTo: <sip:" + user + "@10.200.0.1>\r\nCall-ID: " + callId +
           "@" + from + "\r\nCSeq: " + number + " REGISTER\r\nContact: <sip:" + user + "@" + from +
           ":5099;transport=tcp>\r\nExpires: " + std::to_string(seconds) + "\r\nMax-Forwards: 70\r\n" + authorization +
           "Content-Length: 0\r\n\r\n";
}

std::string ReadMessageHead(RawTcpClient& connection, int timeoutMs)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Read byte by byte so that nothing behind the blank line is taken from the connection.
        // The timeout applies to each byte, not to the whole head.
        const std::vector<uint8_t> byte = connection.Receive(1, timeoutMs);
        if (byte.empty())
            return {};
        head.push_back(char(byte[0]));
    }
    return head;
}

std::string FirstLine(const std::string& head)
{
    return head.substr(0, head.find("\r\n"));
}

std::string ChallengeNonce(const std::string& challenge)
{
    const size_t at = challenge.find("nonce=\"");
    // 7 is the length of nonce=" and the value runs to the next quote.
    return at == std::string::npos ? std::string() : challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
}

std::string RegisterOverTcp(RawTcpClient& connection, const std::string& user, const std::string& password,
                            const std::string& from, const std::string& callId, int seconds, int cseq)
{
    const std::string first = TcpRegisterRequest(user, password, from, callId, cseq, seconds);
    connection.Send(std::vector<uint8_t>(first.begin(), first.end()));
    const std::string nonce = ChallengeNonce(ReadMessageHead(connection));
    if (nonce.empty())
        return "no challenge";
    // Same call ID with the next CSeq: the registrar sees a continuation of the first request.
    const std::string second = TcpRegisterRequest(user, password, from, callId, cseq + 1, seconds, nonce);
    connection.Send(std::vector<uint8_t>(second.begin(), second.end()));
    return FirstLine(ReadMessageHead(connection));
}
