#pragma once
// Whether a pulled source is still viewed: asked 12 s after its stream started and then every
// 10 s. A source seen without a viewer at two checks in a row is no longer pulled.

#include <cstdint>

class CViewerCheck {
public:
    static constexpr uint32_t kFirstViewerCheckMs = 12000;
    static constexpr uint32_t kViewerCheckMs = 10000;

    enum Outcome {
        VIEWED,          // keep the source's session alive and check again in 10 s
        UNVIEWED_ONCE,   // marked; check again in 10 s
        UNVIEWED,        // the second check in a row without a viewer: stop the pull
    };

    /** The stream started: the first check is due 12 s from now (the process clock). */
    void Start();
    bool IsDue() const;
    /** The check that is due, with whether the source has a viewer now. */
    Outcome Check(bool viewed);

private:
    uint64_t m_dueMs = 0;
    bool m_noViewerMark = false;
};
