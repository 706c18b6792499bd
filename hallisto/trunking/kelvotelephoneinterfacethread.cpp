/*
 * Supplies the link supervisor with the telephone interface's settings, timings, log texts and the
 * functions that start and stop its links, and does the work of each connected turn. The running
 * thread is published through one atomic pointer, which the free functions at the end read from
 * other threads. Those functions give up early when no thread is published, when it is idle or
 * when there is no configuration, and they look up labels under the configuration's exchange lock.
 */
#include "hallisto/trunking/kelvotelephoneinterfacethread.h"

#include "common/changetypes.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TELEPHONE_INTERFACE_THREAD>;

// Not an owning pointer: nothing here deletes the thread. The release store pairs with the acquire
// load, so whoever sees the pointer also sees the finished object behind it.
std::atomic<CKelvoTelephoneInterfaceThread*> g_telephoneInterfaceThread{nullptr};

} // namespace

CKelvoTelephoneInterfaceThread::CKelvoTelephoneInterfaceThread(const char* description)
    : CLinkSupervisorThread({description, DEBUG_ID_TELEPHONE_INTERFACE_THREAD, CHANGE_SLOT_TELEPHONE_INTERFACE, kRetryMs,
                             kShutdownDelayMs, "[ZEB Telephone Interface]: Connection established with ZEB Master Controller",
                             "[ZEB Telephone Interface]: Connection lost with ZEB Master Controller",
                             "***WARNING*** Connection with ZEB Master Controller lost ... shutdown delay of %ds started",
                             StartTelephoneInterfaceLinks, StopTelephoneInterfaceLinks, IsTelephoneInterfaceConnected})
{
}

bool CKelvoTelephoneInterfaceThread::Start()
{
    DebugPrint("[-]: Kelvo Telephone Interface thread started");
    return CLinkSupervisorThread::Start();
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
    // The default settings go back and *interfaceAddress is left untouched, which is why
    // ReadStartSettings sets its variable to 0 beforehand: the start is then refused.
    if (configuration == nullptr)
        return settings;
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    const SystemOptions& options = configuration->GetSystemOptions();
    settings.mainAddress = options.tifMasterAddress;
    settings.mainPort = options.tifMasterPort;
    settings.backupAddress = options.tifMasterBackupAddress;
    settings.backupPort = options.tifMasterBackupPort;
    // The interface's own address wins; the primary server address stands in when it is 0. The
    // result is 0 only when both are.
    if (interfaceAddress != nullptr)
        *interfaceAddress =
            options.tifMasterInterfaceAddress != 0 ? options.tifMasterInterfaceAddress : options.primaryServerAddress;
    return settings;
}

bool CKelvoTelephoneInterfaceThread::ReadStartSettings(RudpLinkSettings& settings)
{
    uint32_t interfaceAddress = 0;
    settings = ReadSettings(&interfaceAddress);
    // A start needs a local address and a main master address; the backup address may be missing.
    return interfaceAddress != 0 && settings.mainAddress != 0;
}

void CKelvoTelephoneInterfaceThread::TurnConnected()
{
    SelectTelephoneInterfaceLinks();
    if (!KeepConnected())
        return;
    if (CKelvoTelephoneInterfaceConnectionHandler* link = GetActiveTelephoneInterfaceLink())
        link->CheckPortStatusUpdate();
    CConfigurationData* configuration = GetConfigurationData();
    // Testing also clears the change mark, so the settings are read again only after a further
    // change of the system options.
    if (configuration == nullptr ||
        !configuration->TestAndClearChange(CHANGE_SLOT_TELEPHONE_INTERFACE, CHANGE_SYSTEM_OPTIONS, 0))
        return;
    // The mark covers the system options as a whole, so a change that leaves the link settings
    // equal must not tear down working links.
    if (ReadSettings() == m_settings)
        return;
    // The links are stopped before the state goes back to LINK_STATE_SETTINGS. That value is also
    // STATE_IDLE, so from then on the line reports and four-wire lookups below return early.
    configuration->DeactivateChangeSubscriber(CHANGE_SLOT_TELEPHONE_INTERFACE);
    StopTelephoneInterfaceLinks();
    SetLinkState(LINK_STATE_SETTINGS);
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
    // An associatedFourWire of -1 means that the line has none. A four-wire label that is not a
    // local client of this server also gives null.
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
        // The lock is held only for the label lookup, and the label pointer is not used after the
        // block. The report itself is passed on with this lock released.
        std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
        const LabelInfo* label =
            configuration->GetLabelInfo(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, clientIndex));
        if (label == nullptr || label->associatedFourWire == -1)
            return;
    }
    thread->SetSIPPortStatus(clientIndex, state);
}
