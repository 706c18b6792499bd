#pragma once
// The one place that names a credential for the bounds kept per credential: connection places
// settled in the connection budget and other fair-share caps, request bodies, uploads and REST
// sessions. A name is made only of what its holder cannot change (a label's ID and the role it
// logged in as, a SIP account, the system administrator, a session's creation count), never of a
// display name a holder may rename, so renaming, logging out and in again mint no fresh share.
// A client label is named by its index among the clients: its holder cannot change it, and a move
// of the label ends the sessions it holds.
// Names of different services never meet: each has a prefix of its own.

#include <cstdint>
#include <string>
#include <string_view>

class CCredentialKey {
public:
    /** What a label's credential logged in as: a panel (data port or web) or an administrator (console or REST). */
    enum class LabelRole : uint8_t { Panel, Administrator };

    /** A client label's credential, by the label's index among the clients. */
    static std::string Label(int clientIndex, LabelRole role);
    /**
     * The payer of client labels' credentials in the pools they share: the client index that pays
     * and the count of the times the system set its credentials afresh (CCredentialMakers).
     */
    static std::string Payer(int clientIndex, uint32_t epoch);
    /** The system (master) administrator, whose credential is no label's. */
    static std::string SystemAdministrator();
    /** An account of the SIP registrar. */
    static std::string SipAccount(std::string_view user);
    /**
     * One web login session, by its creation count (which no later session reuses): what a session
     * holds for itself alone (its connections), so that its end gives back its own and no other's.
     * The system administrator's sessions are named apart (IsSystemAdministrator).
     */
    static std::string WebSession(uint64_t creation, bool systemAdministrator = false);
    /** The system administrator's credential, or one of its web sessions. */
    static bool IsSystemAdministrator(std::string_view key);
    /** A pool of peers without login; such places are held within the strangers' part. */
    static std::string Pool(std::string_view name);
    static bool IsPool(std::string_view key);
};
