/*
 * Plays the line's side of a client port. Calls from the test change the port's state and report
 * it to the telephone interface, while a watcher thread polls the port every 2 ms for dial
 * sequences and release requests. What it takes is recorded under m_lock and announced through
 * m_changed, on which the Wait methods block. Hangup can run on the test's thread or on the
 * watcher's.
 */
#include "support/standinsipline.h"

#include "hallisto/core/clients/clientport.h"
#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"
#include "hallisto/trunking/kelvotelephoneinterfacethread.h"
#include "platform/clock.h"

#include <chrono>

StandInSipLine::StandInSipLine(int client) : m_client(client)
{
    if (CClientPort* port = GetClientPort(m_client))
        port->GoOnline();
    // Started last, when the port has been brought online.
    m_watcher = std::thread([this] { Watch(); });
}

StandInSipLine::~StandInSipLine()
{
    // The watcher sees the flag at its next pass; the join keeps it from using members that are
    // being destroyed.
    m_stop = true;
    m_watcher.join();
}

void StandInSipLine::Ring()
{
    ReportTelephoneInterfaceLineState(m_client, SIP_LINE_RINGING);
}

void StandInSipLine::Answer()
{
    // The port and m_inCall change before the report, so a reaction to off-hook already finds the
    // call up.
    if (CClientPort* port = GetClientPort(m_client))
        port->OnConnect();
    m_inCall = true;
    ReportTelephoneInterfaceLineState(m_client, SIP_LINE_OFF_HOOK);
}

void StandInSipLine::Hangup()
{
    if (CClientPort* port = GetClientPort(m_client))
        port->OnDisconnect();
    m_inCall = false;
    ReportTelephoneInterfaceLineState(m_client, SIP_LINE_ON_HOOK);
}

void StandInSipLine::Watch()
{
    while (!m_stop) {
        CClientPort* port = GetClientPort(m_client);
        if (port != nullptr) {
            const std::string sequence = port->TakePendingDialSequence();
            const bool release = port->TakeDisconnectRequest();
            if (!sequence.empty() || release) {
                std::lock_guard<std::mutex> lock(m_lock);
                if (!sequence.empty())
                    m_dialled.push_back(sequence);
                // Adds 1 or 0. A request is counted even when no call is up.
                m_releases += release;
                m_changed.notify_all();
            }
            // Outside the lock and after the record: WaitReleases may return a moment before
            // InCall turns false. Without a call nothing is reported.
            if (release && m_inCall)
                Hangup();
        }
        SleepMs(2);
    }
}

std::vector<std::string> StandInSipLine::Dialled() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dialled;
}

bool StandInSipLine::WaitDialled(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Counts from construction on, so it returns at once when enough sequences were taken earlier.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_dialled.size() >= count; });
}

int StandInSipLine::Releases() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_releases;
}

bool StandInSipLine::WaitReleases(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_releases >= count; });
}

bool StandInSipLine::FeedAudio(const std::vector<int16_t>& samples)
{
    CClientPort* port = GetClientPort(m_client);
    CRingBuffer* ring = port != nullptr ? port->GetReceiveRing() : nullptr;
    // The ring takes bytes: 160 samples are 320.
    return ring != nullptr && ring->Write(samples.data(), int32_t(samples.size() * sizeof(int16_t)));
}
