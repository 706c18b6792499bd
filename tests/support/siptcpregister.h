#pragma once
// A phone's registration over TCP at the server's registrar (10.200.0.1, realm 10.200.0.1), as the
// tests that hold SIP-over-TCP connections send it: the request, its digest answer and the exchange.

#include "support/rawtcpclient.h"

#include <string>

/**
 * A REGISTER of the user over TCP from the address (its contact there) for `seconds`, answering
 * the challenge's nonce with the password when one is given.
 */
std::string TcpRegisterRequest(const std::string& user, const std::string& password, const std::string& from,
                               const std::string& callId, int cseq, int seconds, const std::string& nonce = {});

/** The head of the next message on the connection, through its blank line; empty when none came whole. */
std::string ReadMessageHead(RawTcpClient& connection, int timeoutMs = 5000);

/** The first line of a message. */
std::string FirstLine(const std::string& head);

/** The nonce of a challenge; empty without one. */
std::string ChallengeNonce(const std::string& challenge);

/** The user's REGISTER on the connection, challenged and answered (CSeq cseq and the next): the final answer's first line. */
std::string RegisterOverTcp(RawTcpClient& connection, const std::string& user, const std::string& password,
                            const std::string& from, const std::string& callId, int seconds, int cseq = 1);
