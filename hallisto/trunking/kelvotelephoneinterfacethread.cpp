#include "hallisto/trunking/kelvotelephoneinterfacethread.h"

#include "common/changetypes.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"
#include "platform/clock.h"

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TELEPHONE_INTERFACE_THREAD>;

std::atomic<CKelvoTelephoneInterfaceThread*> g_telephoneInterfaceThread{nullptr};

} // namespace

CKelvoTelephoneInterfaceThread::CKelvoTelephoneInterfaceThread(const char* description) : CThread(description) {}

bool CKelvoTelephoneInterfaceThread::Start()
{
    DebugPrint("[-]: Kelvo Telephone Interface thread started");
    return CThread::Start();
}

void CKelvoTelephoneInterfaceThread::SetSIPPortStatus(int clientIndex, uint8_t state)
{
    Log::Detail("CKelvoTelephoneInterfaceThread::SetSIPPortStatus: clientIdx: %d, status: %d, Handler: %p", clientIndex, state,
                static_cast<const void*>(nullptr));
    CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus(clientIndex, state);
}

TelephoneInterfaceLinkSettings CKelvoTelephoneInterfaceThread::ReadSettings(uint32_t* interfaceAddress) const
{
    TelephoneInterfaceLinkSettings settings;
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return settings;
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    const SystemOptions& options = configuration->GetSystemOptions();
    settings.mainAddress = options.tifMasterAddress;
    settings.mainPort = options.tifMasterPort;
    settings.backupAddress = options.tifMasterBackupAddress;
    settings.backupPort = options.tifMasterBackupPort;
    if (interfaceAddress != nullptr)
        *interfaceAddress =
            options.tifMasterInterfaceAddress != 0 ? options.tifMasterInterfaceAddress : options.primaryServerAddress;
    return settings;
}

void CKelvoTelephoneInterfaceThread::Pause(uint32_t ms)
{
    const uint32_t start = TimeGetTime();
    do {
        SleepMs(kTurnMs < ms ? kTurnMs : ms);
    } while (!IsStopRequested() && TimeGetTime() - start < ms);
}

void CKelvoTelephoneInterfaceThread::Thread()
{
    while (!IsStopRequested()) {
        switch (GetState()) {
        case STATE_IDLE:
            if (!TurnIdle()) {
                Pause(kRetryMs);
                continue;
            }
            break;
        case STATE_CONNECTING:
            TurnConnecting();
            break;
        case STATE_CONNECTED:
            TurnConnected();
            break;
        }
        Pause(kTurnMs);
    }
    if (GetState() != STATE_IDLE)
        StopTelephoneInterfaceLinks();
    if (CConfigurationData* configuration = GetConfigurationData())
        configuration->DeactivateChangeSubscriber(CHANGE_SLOT_TELEPHONE_INTERFACE);
}

bool CKelvoTelephoneInterfaceThread::TurnIdle()
{
    uint32_t interfaceAddress = 0;
    m_settings = ReadSettings(&interfaceAddress);
    if (interfaceAddress == 0 || m_settings.mainAddress == 0)
        return false;
    if (StartTelephoneInterfaceLinks(m_settings) != 0) {
        StopTelephoneInterfaceLinks();
        return false;
    }
    m_state.store(STATE_CONNECTING, std::memory_order_release);
    return true;
}

void CKelvoTelephoneInterfaceThread::TurnConnecting()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (IsTelephoneInterfaceConnected()) {
        WriteLogLine("[ZEB Telephone Interface]: Connection established with ZEB Master Controller");
        m_state.store(STATE_CONNECTED, std::memory_order_release);
        if (configuration != nullptr)
            configuration->ActivateChangeSubscriber(CHANGE_SLOT_TELEPHONE_INTERFACE);
        return;
    }
    if (m_shutdownTimer.IsActive()) {
        if (m_shutdownTimer.IsExpired()) {
            if (configuration != nullptr)
                configuration->DeactivateChangeSubscriber(CHANGE_SLOT_TELEPHONE_INTERFACE);
            m_shutdownTimer.Stop();
            WriteLogLine("[ZEB Telephone Interface]: Connection lost with ZEB Master Controller");
        }
        return;
    }
    if (!(ReadSettings() == m_settings)) {
        StopTelephoneInterfaceLinks();
        m_state.store(STATE_IDLE, std::memory_order_release);
    }
}

void CKelvoTelephoneInterfaceThread::TurnConnected()
{
    CConfigurationData* configuration = GetConfigurationData();
    SelectTelephoneInterfaceLinks();
    if (!IsTelephoneInterfaceConnected()) {
        Log::Warning("***WARNING*** Connection with ZEB Master Controller lost ... shutdown delay of %ds started",
                     int(kShutdownDelayMs));
        m_shutdownTimer.Start(kShutdownDelayMs);
        m_state.store(STATE_CONNECTING, std::memory_order_release);
        return;
    }
    if (CKelvoTelephoneInterfaceConnectionHandler* link = GetActiveTelephoneInterfaceLink())
        link->CheckPortStatusUpdate();
    if (configuration == nullptr ||
        !configuration->TestAndClearChange(CHANGE_SLOT_TELEPHONE_INTERFACE, CHANGE_SYSTEM_OPTIONS, 0))
        return;
    if (ReadSettings() == m_settings)
        return;
    configuration->DeactivateChangeSubscriber(CHANGE_SLOT_TELEPHONE_INTERFACE);
    StopTelephoneInterfaceLinks();
    m_state.store(STATE_IDLE, std::memory_order_release);
    WriteLogLine("[ZEB Telephone Interface]: Connection terminated with ZEB Master Controller");
}

CKelvoTelephoneInterfaceThread* GetKelvoTelephoneInterfaceThread()
{
    return g_telephoneInterfaceThread.load(std::memory_order_acquire);
}

void SetKelvoTelephoneInterfaceThread(CKelvoTelephoneInterfaceThread* thread)
{
    g_telephoneInterfaceThread.store(thread, std::memory_order_release);
}

CClientPort* TelephoneInterfaceFourWirePort(int clientIndex)
{
    CKelvoTelephoneInterfaceThread* thread = GetKelvoTelephoneInterfaceThread();
    CConfigurationData* configuration = GetConfigurationData();
    if (thread == nullptr || thread->GetState() == CKelvoTelephoneInterfaceThread::STATE_IDLE || configuration == nullptr)
        return nullptr;
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    const LabelInfo* label =
        configuration->GetLabelInfo(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, clientIndex));
    const LabelInfo* fourWire =
        label != nullptr && label->associatedFourWire != -1 ? configuration->GetLabelInfo(label->associatedFourWire) : nullptr;
    return fourWire != nullptr && IsLocalClientLabel(*fourWire) ? GetClientPort(fourWire->labelIndex) : nullptr;
}

void ReportTelephoneInterfaceLineState(int clientIndex, uint8_t state)
{
    CKelvoTelephoneInterfaceThread* thread = GetKelvoTelephoneInterfaceThread();
    CConfigurationData* configuration = GetConfigurationData();
    if (thread == nullptr || thread->GetState() == CKelvoTelephoneInterfaceThread::STATE_IDLE || configuration == nullptr)
        return;
    {
        std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
        const LabelInfo* label =
            configuration->GetLabelInfo(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, clientIndex));
        if (label == nullptr || label->associatedFourWire == -1)
            return;
    }
    thread->SetSIPPortStatus(clientIndex, state);
}
