#pragma once
// The places of the administration sessions that receive configuration changes: five entries,
// entry i owning change-subscriber slot 4 + i of the configuration object. An entry is taken when
// a console logs in and released only after its slot has gone inactive and been emptied, so that
// the next owner never inherits the previous owner's flags. A master administrator finding every
// place taken takes the place of the oldest session without master privileges. A session whose
// login no longer gives it its rights holds no place: a login frees it first.

#include "hallisto/core/administration/consolerightsjudge.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

class CSysAdminConnectionHandler;

class CAdministrationSessionTable {
public:
    static constexpr int kEntries = 5;

    /**
     * Runs under the table's lock, with the session that loses its place and the place: to the
     * session taking it, or (`withdrawn`) because its rights no longer hold, the place then freed.
     */
    using PlaceLost = std::function<void(CSysAdminConnectionHandler& displaced, int index, bool withdrawn)>;
    /** Whether the login a session took its place with still gives it its rights; under the table's lock. */
    using Entitled = std::function<bool(const ConsoleLogin& login)>;
    /** Runs under the table's lock while the releasing session still owns its place. */
    using PlaceReleased = std::function<void()>;

    /**
     * Takes the first free entry for the session; -1 when all five are taken. The entries of
     * sessions that are no longer `entitled` are freed first. A master session finding none free
     * takes the entry of the oldest session without master privileges. `lost` is told of each
     * session that loses its entry while it cannot yet have released the entry itself.
     */
    int Take(CSysAdminConnectionHandler* session, bool master = false, const PlaceLost& lost = {},
             const Entitled& entitled = {}, const ConsoleLogin& login = {});
    /** The login of a session that logged in again on its place; false when it owns none. */
    bool Relogin(int index, const CSysAdminConnectionHandler* session, bool master, const ConsoleLogin& login);
    /** Frees an entry the session still owns, running `released` first; false when it owns none. */
    bool Release(int index, const CSysAdminConnectionHandler* session, const PlaceReleased& released = {});
    /** Empties every entry (the application thread, when it starts the service threads). */
    void Clear();
    int GetUsedCount() const;

private:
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
