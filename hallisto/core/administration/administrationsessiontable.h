#pragma once
// The places of the administration sessions that receive configuration changes: five entries,
// entry i owning change-subscriber slot 4 + i of the configuration object. An entry is taken when
// a console logs in and released only after its slot has gone inactive and been emptied, so that
// the next owner never inherits the previous owner's flags.

#include <array>
#include <mutex>

class CSysAdminConnectionHandler;

class CAdministrationSessionTable {
public:
    static constexpr int kEntries = 5;

    /** Takes the first free entry for the session; -1 when all five are taken. */
    int Take(CSysAdminConnectionHandler* session);
    /** Frees an entry taken by the session. */
    void Release(int index, const CSysAdminConnectionHandler* session);
    /** Empties every entry (the application thread, when it starts the service threads). */
    void Clear();
    int GetUsedCount() const;

private:
    mutable std::mutex m_lock;
    std::array<CSysAdminConnectionHandler*, kEntries> m_sessions{};
};

/** The process's one table. */
CAdministrationSessionTable& GetAdministrationSessionTable();
