/*
 * Runs the link life cycle on one thread: start the links, wait for one to come up, then give each
 * turn to the derived class until the connection drops. A loss leaves the links running and starts
 * the shutdown timer; only when that expires without a reconnection is the connection ended. In
 * the connecting state, an active timer is what tells a loss from a first attempt.
 */
#include "hallisto/trunking/linksupervisorthread.h"

#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/mainwindow.h"
#include "platform/clock.h"

CLinkSupervisorThread::CLinkSupervisorThread(const Description& description)
    : CThread(description.name), m_description(description)
{
}

void CLinkSupervisorThread::Pause(uint32_t ms)
{
    // One wait, which a stop request ends.
    const uint32_t start = TimeGetTime();
    // Unsigned subtraction keeps elapsed right when the millisecond clock wraps.
    for (uint32_t elapsed = 0; elapsed < ms; elapsed = TimeGetTime() - start)
        if (!SleepUnlessStopped(ms - elapsed))
            return;
}

void CLinkSupervisorThread::Thread()
{
    while (!IsStopRequested()) {
        switch (GetLinkState()) {
        case LINK_STATE_SETTINGS:
            if (!TurnSettings()) {
                Pause(m_description.retryMs);
                // Skips the turn pause below, so a failed start waits retryMs only.
                continue;
            }
            break;
        case LINK_STATE_CONNECTING:
            TurnConnecting();
            break;
        case LINK_STATE_CONNECTED:
            TurnConnected();
            break;
        }
        Pause(kTurnMs);
    }
    if (GetLinkState() != LINK_STATE_SETTINGS)
        m_description.stopLinks();
    // A later thread activates the slot again once it is connected.
    if (CConfigurationData* configuration = GetConfigurationData())
        configuration->DeactivateChangeSubscriber(m_description.changeSlot);
    // Also reached when no link ever came up or the expired delay already called it, so an
    // override must tolerate a repeat.
    OnConnectionEnded();
}

bool CLinkSupervisorThread::TurnSettings()
{
    if (!ReadStartSettings(m_settings))
        return false;
    if (m_description.startLinks(m_settings) != 0) {
        // Clears away whatever a failed start left behind before the next try.
        m_description.stopLinks();
        return false;
    }
    OnLinksStarted();
    SetLinkState(LINK_STATE_CONNECTING);
    return true;
}

void CLinkSupervisorThread::TurnConnecting()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (m_description.isConnected()) {
        WriteLogLine("%s", m_description.established);
        // A return within the shutdown delay: the loss is over, nothing is to be cleared later.
        m_shutdownTimer.Stop();
        SetLinkState(LINK_STATE_CONNECTED);
        if (configuration != nullptr)
            configuration->ActivateChangeSubscriber(m_description.changeSlot);
        return;
    }
    if (!m_shutdownTimer.IsActive()) {
        // Changed settings are looked at only while no delay runs; during one they wait until it
        // has expired.
        if (!(ReadLinkSettings() == m_settings)) {
            m_description.stopLinks();
            SetLinkState(LINK_STATE_SETTINGS);
        }
        return;
    }
    if (!m_shutdownTimer.IsExpired())
        return;
    if (configuration != nullptr)
        configuration->DeactivateChangeSubscriber(m_description.changeSlot);
    OnConnectionEnded();
    // Makes the expiry act once per loss; the state stays connecting, so a later link is still
    // picked up.
    m_shutdownTimer.Stop();
    WriteLogLine("%s", m_description.lost);
}

bool CLinkSupervisorThread::KeepConnected()
{
    if (m_description.isConnected())
        return true;
    DebugPrintWarning(GetDebugFilter(), m_description.debugId, m_description.lostWarning,
                      int(m_description.shutdownDelayMs / 1000));
    // The change slot stays active during the delay, so a short loss does not interrupt the
    // subscription.
    m_shutdownTimer.Start(m_description.shutdownDelayMs);
    SetLinkState(LINK_STATE_CONNECTING);
    OnConnectionLost();
    return false;
}
