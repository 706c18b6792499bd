#pragma once
// What the core asks of the services above it. The core includes no service: each service fills
// its table with its own functions, and the server's composition root registers the tables before
// the application starts. Until then (and in programs without that service) every entry answers
// as a server without the service would: nothing to route to, no status, no restart.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CClientPort;
class CConnectionHandlerFactory;
struct TrunkingStatusValues;
struct ssl_ctx_st;

/** Hook state of a SIP line of the telephone interface, as its link to the master controller carries it. */
enum SipLineState : uint8_t { SIP_LINE_ON_HOOK = 0, SIP_LINE_RINGING = 1, SIP_LINE_OFF_HOOK = 2 };

/** Trunking: routing a talk key to a trunked matrix, dialling over it, and the trunks' state. */
struct TrunkSeam {
    void (*setKelvoRemoteCrosspoint)(int client, int type, int labelId);
    void (*sendKelvoDialRequest)(int client, int labelId, const char* sequence);
    bool (*hasDelecConnection)(int client);
    void (*setDelecCrosspoint)(int client, int type, int labelId);
    void (*fillTrunkingStatus)(TrunkingStatusValues& values);
    /** The handlers of the trunk links that connect on the client port. */
    void (*registerConnectionHandlers)(CConnectionHandlerFactory& factory);

    // The telephone interface: SIP lines that a trunked matrix dials through four-wire ports.
    /** A SIP line's hook state, for the master controller. */
    void (*reportLineState)(int client, uint8_t state);
    /** The four-wire port of a SIP line, for its call-progress tones; null when it has none. */
    CClientPort* (*fourWirePort)(int client);
    uint8_t (*lineState)(int client);
    void (*setLineState)(int client, uint8_t state);
    bool (*isTelephoneInterfaceConnected)();
};

/** SIP: what console requests ask of the SIP server and its lines. */
struct SipSeam {
    void (*requestRestart)();
    bool (*removeClient)(int client);
    /** The registrar's current table in its wire form. */
    std::vector<uint8_t> (*copyRegistrations)();
};

/** Media: what a changed certificate or video setting asks of the endpoints that use them. */
struct MediaSeam {
    void (*restartWebSocket)();
    void (*restartVideo)();
    /** A login session ends: whatever it bound (its browser's WebSocket) is closed and unbound. */
    void (*endSession)(int16_t session, uint64_t creation);
};

/** Web: what the WebSocket endpoint asks of the web server's logins and TLS settings. */
struct WebSeam {
    /** True, the session's index and its creation count for a live level-0 login with this token. */
    bool (*validateAuthorization)(std::string_view token, int16_t& session, uint64_t& creation);
    /** True while that very session (index and creation count) is live. */
    bool (*isSessionLive)(int16_t session, uint64_t creation);
    int16_t (*sessionClientIndex)(int16_t session);
    /** True for a web control panel's own login. */
    bool (*isClientSession)(int16_t session);
    /** The TLS 1.2 cipher list the endpoints offer; empty when none is usable. */
    std::string (*cipherList)();
    /** A server context from these PEM files with the web's cipher list and key pass phrase; null with `error`. */
    ssl_ctx_st* (*createTlsContext)(const std::string& certificateFile, const std::string& privateKeyFile,
                                    const std::string& dhParametersFile, std::string& error);
};

/** The tables are never freed: threads read them until the process ends. nullptr restores the empty one. */
void SetTrunkSeam(const TrunkSeam* seam);
const TrunkSeam& GetTrunkSeam();
void SetSipSeam(const SipSeam* seam);
const SipSeam& GetSipSeam();
void SetMediaSeam(const MediaSeam* seam);
const MediaSeam& GetMediaSeam();
void SetWebSeam(const WebSeam* seam);
const WebSeam& GetWebSeam();
