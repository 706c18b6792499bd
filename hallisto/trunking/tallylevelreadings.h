#pragma once
// The mixer's level history of a client is read, not copied: each reading takes the period's
// entries. Tally sessions read the same phone lines, so they share each reading: a client read
// less than one level period ago gives every other session that reading again.

#include "hallisto/trunking/quorvanephonelines.h"

#include <array>
#include <cstdint>
#include <mutex>

class CTallyLevelReadings {
public:
    static constexpr int kClients = 1000;

    explicit CTallyLevelReadings(ClientLevelReader reader);

    /** The client's levels over the period, read now or shared from a reading younger than the period. */
    bool Read(int client, uint32_t periodMs, float& averageDb, float& peakDb);

private:
    struct Reading {
        bool taken = false;
        bool fresh = false;
        uint32_t time = 0;
        float averageDb = 0;
        float peakDb = 0;
    };

    const ClientLevelReader m_reader;
    std::mutex m_lock;
    std::array<Reading, kClients> m_readings{};
};

/** The tally sessions' shared readings of the mixer's levels (GetClientAudioSignalLevel). */
bool ReadTallyClientLevel(int client, uint32_t periodMs, float& averageDb, float& peakDb);
