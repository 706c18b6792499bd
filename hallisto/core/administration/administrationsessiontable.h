#pragma once
// The places of the administration sessions that receive configuration changes: five entries,
// entry i owning change-subscriber slot 4 + i of the configuration object. An entry is taken when
// a console logs in and released only after its slot has gone inactive and been emptied, so that
// the next owner never inherits the previous owner's flags. One entry is the system
// administrator's alone, and a label's credential holds two at the most, however many consoles it
// logs in from: no credential locks the system administrator or the other credentials out. A
// master session finding every place taken takes the place of the oldest session without master
// privileges; a label's credential holding none takes the oldest place of the payer holding most
// (the credentials one label's administrator makes are one payer), while that holds more than its
// own payer would. A session whose login no longer gives it its rights holds no place: a login
// frees it first.

#include "hallisto/core/administration/consolerightsjudge.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

class CSysAdminConnectionHandler;

class CAdministrationSessionTable {
public:
    static constexpr int kEntries = 5;
    /** Places of one label's credential at once (the system administrator's are bound by kEntries only). */
    static constexpr int kPlacesPerCredential = 2;
    /** Places that only the system administrator takes. */
    static constexpr int kSystemAdministratorPlaces = 1;

    /** Why a session loses its place while it cannot yet have released it itself. */
    enum class Loss {
        /** Its rights no longer hold: the place is then freed. */
        Withdrawn,
        /** A master session took it. */
        TakenByMaster,
        /** A credential holding none took it from the payer holding most. */
        Shared,
    };

    /** Runs under the table's lock, with the session that loses its place, the place and why. */
    using PlaceLost = std::function<void(CSysAdminConnectionHandler& displaced, int index, Loss loss)>;
    /** Whether the login a session took its place with still gives it its rights; under the table's lock. */
    using Entitled = std::function<bool(const ConsoleLogin& login)>;
    /** Runs under the table's lock while the releasing session still owns its place. */
    using PlaceReleased = std::function<void()>;

    /**
     * Takes the first free entry the session's credential may have; -1 when there is none. The
     * entries of sessions that are no longer `entitled` are freed first. A label's credential at
     * kPlacesPerCredential is refused; the labels' credentials together leave
     * kSystemAdministratorPlaces free. Finding none, a master session takes the entry of the oldest
     * session without master privileges, and a label's credential holding none the oldest entry of
     * the payer holding most, while that holds more than the credential's payer would. `lost` is told of each session
     * that loses its entry while it cannot yet have released the entry itself.
     */
    int Take(CSysAdminConnectionHandler* session, bool master = false, const PlaceLost& lost = {},
             const Entitled& entitled = {}, const ConsoleLogin& login = {});
    /**
     * The login of a session that logged in again on its place; false when it owns none, or when
     * the new login's credential may not hold one more place (the session keeps its old login).
     */
    bool Relogin(int index, const CSysAdminConnectionHandler* session, bool master, const ConsoleLogin& login);
    /** Frees an entry the session still owns, running `released` first; false when it owns none. */
    bool Release(int index, const CSysAdminConnectionHandler* session, const PlaceReleased& released = {});
    /** Empties every entry (the application thread, when it starts the service threads). */
    void Clear();
    int GetUsedCount() const;

private:
    /** The places the login's credential holds, the place `except` not counted. */
    int PlacesOf(const ConsoleLogin& login, int except = -1) const;
    /** Whether the login's credential may hold one place more, the place `except` not counted. */
    bool Admits(const ConsoleLogin& login, int except = -1) const;
    /**
     * The place a label's login holding none takes from another payer (CredentialPayerOf), when
     * every place is taken; -1 when no payer holds more than the login's would.
     */
    int ChoosePayersPlace(const ConsoleLogin& login) const;

    struct Place {
        CSysAdminConnectionHandler* session = nullptr;
        bool master = false;
        ConsoleLogin login;
        uint64_t taken = 0; // order of taking: the lowest is the oldest
    };

    mutable std::mutex m_lock;
    std::array<Place, kEntries> m_places{};
    uint64_t m_takes = 0;
};

/** The process's one table. */
CAdministrationSessionTable& GetAdministrationSessionTable();
