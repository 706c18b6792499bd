// The requests of a console that are not configuration records: status, log views, restart,
// memberships, statistics, SIP registrations, failover, debug filter, listen sets and files.

#include "hallisto/core/administration/sysadminconnectionhandler.h"

#include "common/bitset.h"
#include "common/cpuusage.h"
#include "common/datafiles.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/peerlogtext.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/soundevents.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/uploadquota.h"
#include "platform/files.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_ADMINISTRATION>;

// Reads the two-byte mode from the front of the payload. A shorter payload returns false and
// leaves mode untouched; bytes after the first two are ignored. The copy goes through memcpy
// because the payload need not be aligned for a uint16_t.
bool ReadMode(const uint8_t* payload, uint32_t length, uint16_t& mode)
{
    if (length < sizeof mode)
        return false;
    std::memcpy(&mode, payload, sizeof mode);
    return true;
}

// Compares the raw bytes of two sets. The sizes are compared first: sets of different length are
// unequal, and memcmp never reads past the shorter one.
bool SameMembers(const CBitSet& a, const CBitSet& b)
{
    return a.GetByteCount() == b.GetByteCount() && std::memcmp(a.GetBytes(), b.GetBytes(), a.GetByteCount()) == 0;
}

} // namespace

// Picks the handler by message ID. True means only that the ID is one of these requests, not that
// it was carried out: a handler may drop a short or refused request without a word and the result
// is still true. Neither length nor privilege is checked here, so a handler added to the switch
// has to check its own.
bool CSysAdminConnectionHandler::DispatchRequest(uint16_t messageId, int16_t parameter, const uint8_t* payload,
                                                 uint32_t length)
{
    switch (messageId) {
    case ADMIN_SYSTEM_STATUS_REQUEST: HandleStatusRequest(); return true;
    case ADMIN_ACTIVITY_LOG_REQUEST:
        // Each log has its own reader in the session, so a console can page through the activity
        // log and the debug log side by side, each at its own position.
        HandleLogRequest(m_activityLog, ADMIN_ACTIVITY_LOG_RESPONSE, "ADMIN_ACTIVITY_LOG_REQUEST",
                         Services().GetActivityLogFileName(), payload, length);
        return true;
    case ADMIN_DEBUG_LOG_REQUEST:
        HandleLogRequest(m_debugLog, ADMIN_DEBUG_LOG_RESPONSE, "ADMIN_DEBUG_LOG_REQUEST", GetDebugLogFileName(),
                         payload, length);
        return true;
    case ADMIN_SYSTEM_RESTART_REQUEST: HandleRestartRequest(); return true;
    case ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST: HandlePartyLineRequest(parameter); return true;
    case ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE: HandlePartyLineUpdate(parameter, payload, length); return true;
    case ADMIN_FIXED_GROUP_MEMBERSHIP_REQUEST: HandleFixedGroupRequest(parameter); return true;
    case ADMIN_FIXED_GROUP_MEMBERSHIP_UPDATE: HandleFixedGroupUpdate(parameter, payload, length); return true;
    case ADMIN_CLIENT_STATISTICS_RESET: HandleStatisticsReset(payload, length); return true;
    case ADMIN_CLIENT_STATISTICS_REQUEST: HandleStatisticsRequest(); return true;
    case ADMIN_SIP_REGISTRATIONS_REQUEST: HandleSipRegistrationsRequest(); return true;
    case ADMIN_FORCE_FAILOVER: HandleForceFailover(length); return true;
    case ADMIN_DEBUG_FILTER_REQUEST: HandleDebugFilterRequest(); return true;
    case ADMIN_DEBUG_FILTER_UPDATE: HandleDebugFilterUpdate(parameter, payload, length); return true;
    // The two requests share one handler, which tells them apart by messageId and takes whatever
    // is not the blocking request for the forced one. A third ID added here would be answered as
    // forced listens unless the handler learns it too.
    case ADMIN_CLIENT_BLOCKING_SETTINGS_REQUEST:
    case ADMIN_FORCED_LISTEN_REQUEST:
        HandleListenSetRequest(messageId, parameter);
        return true;
    case ADMIN_BLOCKED_LISTEN_UPDATE:
    case ADMIN_FORCED_LISTEN_UPDATE:
        HandleListenSetUpdate(messageId, parameter, payload, length);
        return true;
    case ADMIN_GRAPHICS_FILE_LIST_REQUEST:
        HandleFileListRequest(ADMIN_GRAPHICS_FILE_LIST_RESPONSE, "ADMIN_GRAPHICS_FILE_LIST_REQUEST",
                              "ADMIN_GRAPHICS_FILE_LIST_RESPONSE");
        return true;
    case ADMIN_SOUND_FILE_LIST_REQUEST:
        HandleFileListRequest(ADMIN_SOUND_FILE_LIST_RESPONSE, "ADMIN_SOUND_FILE_LIST_REQUEST",
                              "ADMIN_SOUND_FILE_LIST_RESPONSE");
        return true;
    case ADMIN_GRAPHICS_FILE_UPLOAD: HandleFileUpload("ADMIN_GRAPHICS_FILE_UPLOAD", false, payload, length); return true;
    case ADMIN_SOUND_FILE_UPLOAD: HandleFileUpload("ADMIN_SOUND_FILE_UPLOAD", true, payload, length); return true;
    default: return false;
    }
}

// Gathers one snapshot of the server into a fixed structure and queues it. The structure starts
// zeroed, so a field added to it but not filled in here goes out as zero.
void CSysAdminConnectionHandler::HandleStatusRequest()
{
    IAdministrationServices& services = Services();
    AdminSystemStatus status{};
    // The difference between now and the start time: a start at 1,000 and a clock at 4,600 give
    // 3,600.
    status.upTime = static_cast<int64_t>(std::time(nullptr)) - services.GetServerStartTime();
    status.connectedClients = services.GetConnectedClientCount();
    services.CountClientsWithAudio(status.clientsSendingAudio, status.clientsReceivingAudio);
    int systemLoad = 0, processLoad = 0;
    GetCpuUsage(systemLoad, processLoad);
    status.systemCpuLoad = static_cast<uint8_t>(systemLoad);
    status.processCpuLoad = static_cast<uint8_t>(processLoad);
    status.failoverStatus = services.GetFailoverStatus();
    // Fetched once and kept, so that the six fields below come from the same reading.
    const TrunkingStatusValues trunking = services.GetTrunkingStatus();
    status.trunkingStatus = trunking.trunkingStatus;
    status.trunksInUse = trunking.trunksInUse;
    status.trunksDefined = trunking.trunksDefined;
    status.delecStatus = trunking.delecStatus;
    status.delecConnections = trunking.delecConnections;
    status.delecThreads = trunking.delecThreads;
    Queue(ADMIN_SYSTEM_STATUS_RESPONSE, 0, &status, sizeof status);
}

// Serves both log views. Mode 0 sends the next chunk, so a console reads a file by repeating the
// request; mode 1 closes the reader and gets no answer; other modes and payloads too short for a
// mode are ignored.
void CSysAdminConnectionHandler::HandleLogRequest(CLogFileReader& reader, uint16_t responseId, const char* requestName,
                                                  const std::string& path, const uint8_t* payload, uint32_t length)
{
    uint16_t mode = 0;
    if (!ReadMode(payload, length, mode))
        return;
    if (mode == 1) {
        Log::Info("[%s]: Processing %s ... Closing File", Name(), requestName);
        reader.Close();
        return;
    }
    if (mode != 0)
        return;
    // Logged only while the reader is still closed, so a long file read in many chunks does not
    // add a line for each of them.
    if (!reader.IsOpen())
        Log::Info("[%s]: Processing %s ... Opening File", Name(), requestName);
    // The session's own reader: only this connection's thread uses it.
    std::vector<uint8_t> reply;
    // The disk read runs without the exchange lock, so other work need not wait for it. The reply
    // is declared outside the lambda because it is queued after the lock is held again.
    WithExchangeLockLetGo([&] { reply = reader.ReadNextChunk(path); });
    // The login may have ended while the lock was free; the chunk is then dropped instead of being
    // sent to a console that may no longer see it.
    if (StillLoggedIn())
        Queue(responseId, 0, reply.data(), reply.size());
}

// Only a master session gets past the first check. The change line is written before the restart
// is requested, so the log names the session that asked for it.
void CSysAdminConnectionHandler::HandleRestartRequest()
{
    if (!RequireMaster("ADMIN_SYSTEM_RESTART_REQUEST"))
        return;
    WriteChangeLine(FormatText("[%s]: System Restart requested.", m_sessionName));
    Services().RequestRestart(0);
}

// The parameter is used directly as the label to name, unlike a fixed group's, which is first
// turned into a label ID. The session's m_partyLineEditor builds the reply, and the same editor
// takes the update.
void CSysAdminConnectionHandler::HandlePartyLineRequest(int partyLine)
{
    Log::Info("[%s]: Processing ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST for '%s'", Name(), LabelName(partyLine));
    const std::vector<uint8_t> reply = m_partyLineEditor.Read(Configuration(), partyLine);
    Queue(ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE, 0, reply.data(), reply.size());
}

// Payload and length go to the editor as they came, so judging them is its part. The change line
// is written only when Update returns true.
void CSysAdminConnectionHandler::HandlePartyLineUpdate(int partyLine, const uint8_t* payload, uint32_t length)
{
    Log::Info("[%s]: Processing ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE for '%s'", Name(), LabelName(partyLine));
    if (m_partyLineEditor.Update(Configuration(), partyLine, payload, length, m_sessionName))
        WriteChangeLine(FormatText("[%s]: System Configuration changed ... '%s' Party Line Membership updated",
                                   m_sessionName, LabelName(partyLine)));
}

// The group index serves for the membership lookup, while the log needs the label ID made from it.
void CSysAdminConnectionHandler::HandleFixedGroupRequest(int group)
{
    CConfigurationData& configuration = Configuration();
    const int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, group);
    Log::Info("[%s]: Processing ADMIN_FIXED_GROUP_MEMBERSHIP_REQUEST for '%s'", Name(), LabelName(labelId));
    // A group without a membership set gets no answer. The response repeats the group as its
    // parameter, which tells the console whose members these are.
    if (const CBitSet* members = configuration.GetFixedGroupMembership(group))
        Queue(ADMIN_FIXED_GROUP_MEMBERSHIP_RESPONSE, group, members->GetBytes(), members->GetByteCount());
}

// Stores a new membership and writes a change line only if something really changed. An unknown
// group, or a payload longer than the stored set, is dropped whole; a shorter payload is accepted.
void CSysAdminConnectionHandler::HandleFixedGroupUpdate(int group, const uint8_t* payload, uint32_t length)
{
    CConfigurationData& configuration = Configuration();
    const int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, group);
    Log::Info("[%s]: Processing ADMIN_FIXED_GROUP_MEMBERSHIP_UPDATE for '%s'", Name(), LabelName(labelId));
    const CBitSet* stored = configuration.GetFixedGroupMembership(group);
    if (!stored || length > stored->GetByteCount())
        return;
    // The update writes the bytes it carries over the stored ones: the same members store nothing.
    CBitSet members(*stored);
    // Laid over a copy, so the stored set stays intact for the comparison. With 32 stored bytes
    // and a payload of 4, bytes 4 to 31 keep their stored values. An empty payload is skipped
    // because memcpy must not be given a null pointer even for zero bytes; the copy then equals
    // the stored set and the update ends below.
    if (length != 0)
        std::memcpy(members.GetBytes(), payload, length);
    // The order matters: the store is tried only when the members differ, and a store that fails
    // writes no change line.
    if (SameMembers(members, *stored) || !configuration.StoreFixedGroupMembership(group, payload, length))
        return;
    WriteChangeLine(FormatText("[%s]: System Configuration changed ... '%s' Fixed Group Membership updated",
                               m_sessionName, LabelName(labelId)));
}

// The payload starts with a signed 16-bit client index. -1 resets every client, a valid index
// resets that one, and any other value does nothing.
void CSysAdminConnectionHandler::HandleStatisticsReset(const uint8_t* payload, uint32_t length)
{
    if (length < sizeof(int16_t))
        return;
    int16_t client;
    std::memcpy(&client, payload, sizeof client);
    IAdministrationServices& services = Services();
    if (client == -1) {
        Log::Info("[%s]: Processing ADMIN_CLIENT_STATISTICS_RESET", Name());
        for (int index = 0; index < kClientCount; ++index)
            services.ResetClientStatistics(index);
    } else if (IsClientIndex(client)) {
        Log::Info("[%s]: Processing ADMIN_CLIENT_STATISTICS_RESET for %s", Name(), LoginName(client));
        services.ResetClientStatistics(client);
    }
}

void CSysAdminConnectionHandler::HandleStatisticsRequest()
{
    Log::Info("[%s]: Processing ADMIN_CLIENT_STATISTICS_REQUEST", Name());
    // Turns the highest client index into a number of entries: index 11 gives 12 entries, 0 to 11,
    // gaps included. An index of -1 gives 0, and max keeps the count from going negative.
    const int count = std::max(0, Configuration().GetHighestLocalObjectIndex(CATEGORY_CLIENT) + 1);
    const std::vector<uint8_t> reply = Services().CopyClientStatistics(count);
    Queue(ADMIN_CLIENT_STATISTICS_RESPONSE, 0, reply.data(), reply.size());
}

void CSysAdminConnectionHandler::HandleSipRegistrationsRequest()
{
    Log::Info("[%s]: Processing ADMIN_SIP_REGISTRATIONS_REQUEST", Name());
    const std::vector<uint8_t> reply = Services().CopySipRegistrations();
    Queue(ADMIN_SIP_REGISTRATIONS_RESPONSE, 0, reply.data(), reply.size());
}

// The payload is not read; its length serves the log line alone. The master check comes first, so
// a refused request neither writes the warning nor reaches the failover.
void CSysAdminConnectionHandler::HandleForceFailover(uint32_t length)
{
    if (!RequireMaster("ADMIN_FORCE_FAILOVER"))
        return;
    WarnHeldBack(FormatText("[%s]: Processing ADMIN_FORCE_FAILOVER (iSize: %d) ... Administrator activated Failover or "
                            "Failback Pending",
                            Name(), length));
    Services().RequestForcedFailover();
}

// The number of filter words travels in the message parameter and the payload holds just the
// words, the same layout that the update expects.
void CSysAdminConnectionHandler::HandleDebugFilterRequest()
{
    const DebugFilterWords filters = GetDebugFilter().GetFilters();
    Log::Info("[%s]: Processing ADMIN_DEBUG_FILTER_REQUEST ... # of filters: %d", Name(), filters.count);
    Queue(ADMIN_GET_DEBUG_FILTER_RESPONSE, filters.count, filters.words.data(), filters.count * sizeof(uint32_t));
}

void CSysAdminConnectionHandler::HandleDebugFilterUpdate(int count, const uint8_t* payload, uint32_t length)
{
    // The filter is the process's and its file's: it opens every peer's lines to the debug log,
    // on this server, its failover peer and after a restart.
    if (!RequireMaster("ADMIN_DEBUG_FILTER_UPDATE"))
        return;
    Log::Info("[%s]: Processing ADMIN_DEBUG_FILTER_UPDATE ... # of filters: %d", Name(), count);
    // Counts the whole words the payload really holds, up to the filter's limit: 10 bytes give 2
    // words, and the last 2 bytes are ignored.
    const int carried = static_cast<int>(std::min<size_t>(length / sizeof(uint32_t), CDebugFilter::kMaxEntries));
    // One word more than carried, so that data() points to real storage even when the payload
    // holds no whole word.
    std::vector<uint32_t> words(static_cast<size_t>(carried) + 1);
    std::memcpy(words.data(), payload, static_cast<size_t>(carried) * sizeof(uint32_t));
    // The console's count is held to the words that arrived: a count of 5 with 2 words carried
    // sets 2, and a negative count sets none.
    GetDebugFilter().SetFilters(std::clamp(count, 0, carried), words.data(), true);
    // Follows SetFilters, so that what is distributed is the new filter and not the one it
    // replaced.
    Services().DistributeDebugFilter();
}

// Answers with either the blocked or the forced set of one client, chosen by messageId. A client
// without such a set gets no answer.
void CSysAdminConnectionHandler::HandleListenSetRequest(uint16_t messageId, int client)
{
    CConfigurationData& configuration = Configuration();
    const bool blocked = messageId == ADMIN_CLIENT_BLOCKING_SETTINGS_REQUEST;
    Log::Info(blocked ? "[%s]: Processing ADMIN_CLIENT_BLOCKING_SETTINGS_REQUEST for '%s'"
                      : "[%s]: Processing ADMIN_FORCED_LISTEN_REQUEST for '%s'",
              Name(), LabelName(client));
    const CBitSet* set = blocked ? configuration.GetBlockedListens(client) : configuration.GetForcedListens(client);
    if (set)
        Queue(blocked ? ADMIN_BLOCKED_LISTEN_RESPONSE : ADMIN_FORCED_LISTEN_RESPONSE, client, set->GetBytes(),
              set->GetByteCount());
}

// Replaces one client's blocked or forced set, chosen by messageId. All sources are written first;
// the refresh, the delayed save and the change line then follow once for the whole update.
void CSysAdminConnectionHandler::HandleListenSetUpdate(uint16_t messageId, int client, const uint8_t* payload,
                                                       uint32_t length)
{
    CConfigurationData& configuration = Configuration();
    const bool blocked = messageId == ADMIN_BLOCKED_LISTEN_UPDATE;
    Log::Info(blocked ? "[%s]: Processing ADMIN_BLOCKED_LISTEN_UPDATE for '%s'"
                      : "[%s]: Processing ADMIN_FORCED_LISTEN_UPDATE for '%s'",
              Name(), LabelName(client));
    const CBitSet* stored = blocked ? configuration.GetBlockedListens(client) : configuration.GetForcedListens(client);
    if (!stored)
        return;
    CBitSet sources(kClientCount);
    // The cap keeps a long payload from writing past the set. Bytes beyond it are ignored, whereas
    // a fixed group update that is too long is refused.
    std::memcpy(sources.GetBytes(), payload, std::min<size_t>(length, kListenSetBytes));
    // The update replaces the whole set: the same sources change nothing.
    if (SameMembers(sources, *stored))
        return;
    // Walks every client index and writes the off state as well as the on state, since a source
    // missing from the new set has to be cleared.
    for (int source = 0; source < kClientCount; ++source) {
        const bool on = sources.Test(static_cast<uint16_t>(source));
        if (blocked)
            configuration.SetBlockedListen(client, source, on);
        else
            configuration.SetForcedListen(client, source, on);
    }
    Services().RequestListenRefresh(client);
    configuration.ScheduleSave(kConfigurationSaveDelayMs);
    WriteChangeLine(FormatText(blocked ? "[%s]: System Configuration changed ... '%s' Blocked Listens updated"
                                       : "[%s]: System Configuration changed ... '%s' Forced Listens updated",
                               m_sessionName, LabelName(client)));
}

// Lists a folder as a two-byte count followed by name slots of equal size. The response ID also
// selects the folder, so a caller must pass one of the two file list responses.
void CSysAdminConnectionHandler::HandleFileListRequest(uint16_t responseId, const char* requestName,
                                                       const char* responseName)
{
    Log::Info("[%s]: Processing %s", Name(), requestName);
    const bool soundFolder = responseId == ADMIN_SOUND_FILE_LIST_RESPONSE;
    const std::string folder = soundFolder ? Services().GetSoundFolder() : Services().GetGraphicsFolder();
    std::vector<std::string> names;
    // Reading the folder is disk work and runs without the exchange lock, so the login is checked
    // again before an answer is built.
    WithExchangeLockLetGo([&] { names = ListPlainFiles(folder); });
    if (!StillLoggedIn())
        return;
    // Room for the count, which is known only after the names have been filtered. Three accepted
    // names make a reply of 2 + 3 * 2 * kListedFileNameChars bytes.
    std::vector<uint8_t> reply(sizeof(uint16_t));
    uint16_t count = 0;
    for (const std::string& name : names) {
        // Only accepted names count towards the limit, so skipped files do not use up places in
        // the list.
        if (count == kMaxListedFiles)
            break;
        // The length is judged in UTF-16 units, as the slot holds them. A name must be shorter
        // than the slot, which leaves at least one zero unit to end it. In the sound folder, files
        // whose name yields a sound ID are left out.
        const std::u16string wide = Utf8ToUtf16(name);
        if (!IsPlainFileName(name) || wide.size() >= kListedFileNameChars ||
            (soundFolder && SoundIdFromFileName(name) != 0))
            continue;
        uint8_t slot[2 * kListedFileNameChars] = {};
        std::memcpy(slot, wide.data(), 2 * wide.size());
        reply.insert(reply.end(), slot, slot + sizeof slot);
        ++count;
    }
    std::memcpy(reply.data(), &count, sizeof count);
    Log::Info("[%s]: Queuing %s: File Count: %d, Size: %d", Name(), responseName, count, reply.size());
    Queue(responseId, count, reply.data(), reply.size());
}

// Checks the head, the name and the size, then stores the bytes through the upload quota. A
// payload too short for the head is dropped silently; a bad name or size, or a refused store, is
// told in the logs.
void CSysAdminConnectionHandler::HandleFileUpload(const char* messageName, bool soundFolder, const uint8_t* payload,
                                                  uint32_t length)
{
    if (length < sizeof(AdminFileUploadHead))
        return;
    AdminFileUploadHead head;
    std::memcpy(&head, payload, sizeof head);
    // The name field need not end in a zero, so it is copied into a fixed buffer and terminated
    // there before it is read as text.
    FixedText16<kListedFileNameChars> field;
    std::memcpy(field.bytes, head.fileName, sizeof field.bytes);
    field.Terminate();
    const std::string name = field.ToUtf8();
    // Written before the name has been checked, so the name passes through PeerTextForLog first.
    Log::Info("[%s]: Queing %s ... File Size: %d, File Name: %s", Name(), messageName, head.byteCount,
              PeerTextForLog(name));
    if (head.byteCount == 0)
        return;
    // Only a file of its own folder, and only bytes the message carries.
    if (!IsPlainFileName(name) || !IsUploadFileName(name) || Utf8ToUtf16(name) != field.Get() ||
        head.byteCount > length - sizeof(AdminFileUploadHead)) {
        WarnHeldBack(FormatText("[%s]: ***WARNING*** %s refused: the file name is not a plain name or the file is incomplete",
                                Name(), messageName));
        return;
    }
    const std::string folder = soundFolder ? Services().GetSoundFolder() : Services().GetGraphicsFolder();
    // A view into the payload, not a copy: the payload has to stay in place until the write below
    // has finished.
    const std::string_view bytes(reinterpret_cast<const char*>(payload) + sizeof head, head.byteCount);
    // Writing the file to disk is a cost the console sets: the exchange lock that OnMessage holds
    // (once) is let go meanwhile, and what was judged is judged again.
    UploadVerdict verdict = UploadVerdict::WriteFailed;
    // The write is handed to Store as a callback, so the quota is consulted around it and charged
    // to the payer derived from this session's credential. The sums are refreshed only after the
    // file is stored, as they are taken from its new contents.
    WithExchangeLockLetGo([&] {
        verdict = GetUploadQuota().Store(UploadPayerOfClient(m_userIndex), folder, name, bytes.size(),
                                         [&] { return WriteDataFile(name, folder, bytes); });
        // The records that name the file offer the panels the sum of what it now holds.
        if (verdict == UploadVerdict::Stored)
            Configuration().RefreshDataFileSums(Services().GetGraphicsFolder(), name);
    });
    // A stored file gets no further line here, and a session whose login ended during the write
    // gets no refusal line.
    if (!StillLoggedIn() || verdict == UploadVerdict::Stored)
        return;
    // The protocol has no answer to an upload: a refusal is told in the logs the console reads.
    const std::string line = FormatText("[%s]: ***WARNING*** %s of '%s' (%u bytes) refused: %s", m_sessionName,
                                        messageName, PeerTextForLog(name), head.byteCount, UploadVerdictText(verdict));
    // When lines come too often this one is dropped, and the next line let through tells how many
    // were held back.
    if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
        WriteLogLine(FormatText("%s (%u such lines held back)", line, heldBack));
}
