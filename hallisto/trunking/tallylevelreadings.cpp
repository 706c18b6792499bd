/*
 * Keeps the last reading of each client with its time, and calls the reader again only when that
 * reading is at least one period old.
 */
#include "hallisto/trunking/tallylevelreadings.h"

#include "hallisto/core/audio/audiomixerthread.h"
#include "platform/clock.h"

CTallyLevelReadings::CTallyLevelReadings(ClientLevelReader reader) : m_reader(reader)
{
}

bool CTallyLevelReadings::Read(int client, uint32_t periodMs, float& averageDb, float& peakDb)
{
    if (client < 0 || client >= kClients)
        return false;
    std::lock_guard<std::mutex> lock(m_lock);
    Reading& reading = m_readings[size_t(client)];
    const uint32_t now = TimeGetTime();
    // Unsigned subtraction stays right when the clock wraps: from 4294967290 to 50 is 56 ms.
    if (!reading.taken || now - reading.time >= periodMs) {
        // A failed reading is kept too, so callers within the period get false without another
        // try.
        reading.fresh = m_reader(client, periodMs, reading.averageDb, reading.peakDb);
        reading.taken = true;
        reading.time = now;
    }
    if (reading.fresh) {
        averageDb = reading.averageDb;
        peakDb = reading.peakDb;
    }
    return reading.fresh;
}

bool ReadTallyClientLevel(int client, uint32_t periodMs, float& averageDb, float& peakDb)
{
    static CTallyLevelReadings readings(GetClientAudioSignalLevel);
    return readings.Read(client, periodMs, averageDb, peakDb);
}
