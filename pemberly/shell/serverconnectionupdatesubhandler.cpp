/*
 * Runs the update step as a state machine whose state lives in the connection handler. OnPoll
 * sends the request that the current state calls for and moves on to a waiting state; OnMessage
 * hands the response to a method that takes it only in that waiting state. The path leads from the
 * compatibility check through the offer and the operator's decision to the components, each
 * fetched block by block into a new file. A refused server closes the connection, while a
 * declined, finished or abandoned update goes on to the login. The operator's answers come in
 * through two atomics, and events go out through the mailbox.
 */
#include "pemberly/shell/serverconnectionupdatesubhandler.h"

#include "common/applicationids.h"
#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "common/softwareversion.h"
#include "pemberly/shell/serverconnectionhandler.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// States 2, 5 and 7 act on the next poll, 4 polls for the operator's decision, and 1, 3, 6 and 8
// wait for a response. They share one variable with HandlerState, so a new value must stay clear
// of -1, 0, 9, 10 and 12.
enum UpdateState : int32_t {
    UPDATE_COMPATIBILITY_SENT = 1,
    UPDATE_SEND_INFO = 2,
    UPDATE_INFO_SENT = 3,
    UPDATE_AWAIT_DECISION = 4,
    UPDATE_NEXT_COMPONENT = 5,
    UPDATE_COMPONENT_INFO_SENT = 6,
    UPDATE_SEND_DATA_REQUEST = 7,
    UPDATE_DATA_REQUEST_SENT = 8,
};

// A server whose ID is missing here counts as incompatible, whatever its own response says.
constexpr uint32_t kAcceptedServers[] = {APP_ID_SERVER_0B23A16D, APP_ID_SERVER_364D4602, APP_ID_SERVER_58EB009C,
                                         APP_ID_HALLISTO};

/** A plain file name: no folder part, nothing that climbs out of the download folder, no controls. */
bool IsPlainFileName(const std::string& name)
{
    // The server chooses the name and it is appended to the download folder, so both kinds of
    // slash are refused. The ".." test looks anywhere in the name, so "a..b" is refused as well.
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find("..") == std::string::npos && std::none_of(name.begin(), name.end(), IsControlCharacter8);
}

} // namespace

bool IsAcceptedServer(uint32_t applicationId, uint32_t packedVersion)
{
    if (std::find(std::begin(kAcceptedServers), std::end(kAcceptedServers), applicationId) == std::end(kAcceptedServers))
        return false;
    // A known ID is not enough: the version must also be at least 5.6.1, with the fourth part left
    // open.
    CSoftwareVersion version;
    version.Decode(packedVersion);
    return !version.IsOlderThan(5, 6, 1, kAnyVersionPart);
}

// Closes a file still open when the connection ends in the middle of a component. FinishComponent
// and Abandon set m_file to null after closing, so it is not closed twice.
CServerConnectionUpdateSubHandler::~CServerConnectionUpdateSubHandler()
{
    if (m_file)
        std::fclose(m_file);
}

// Push queues a copy, which is why the callers can pass the address of a local struct.
void CServerConnectionUpdateSubHandler::Send(uint16_t id, const void* data, int32_t length)
{
    m_handler.Push(id, 0, data, length);
}

// Takes at most one step per call. Each request is followed by a change of state, without which
// the next poll would send it again.
void CServerConnectionUpdateSubHandler::OnPoll()
{
    switch (m_handler.GetState()) {
    case HANDLER_SEND_COMPATIBILITY: {
        const ApplicationIdentity identity{APP_ID_PEMBERLY, m_handler.ConsoleVersion()};
        Send(APPLICATION_COMPATIBILITY_REQUEST, &identity, sizeof identity);
        m_handler.SetState(UPDATE_COMPATIBILITY_SENT);
        break;
    }
    case UPDATE_SEND_INFO: {
        const ApplicationInfoRequest request{APP_ID_PEMBERLY};
        Send(APPLICATION_INFO_REQUEST, &request, sizeof request);
        m_handler.SetState(UPDATE_INFO_SENT);
        break;
    }
    case UPDATE_AWAIT_DECISION: {
        // 0 means no answer yet, so the state stays and the next poll looks again; 1 starts the
        // download and 2 declines it.
        const int decision = m_decision.load(std::memory_order_acquire);
        if (decision == 1) {
            m_componentIndex = 0;
            m_blocksReceived = 0;
            m_bytesAnnounced = 0;
            m_handler.SetState(UPDATE_NEXT_COMPONENT);
        } else if (decision == 2) {
            m_handler.SetState(HANDLER_LOGIN);
        }
        break;
    }
    case UPDATE_NEXT_COMPONENT: {
        // The folder is made once, before the first component, and the later components share it.
        if (m_componentIndex == 0 && !MakeDownloadFolder()) {
            DebugPrint("[%s] ERROR: Unable to create temporary download directory!", m_handler.RemoteName());
            Abandon("no download folder");
            break;
        }
        const ApplicationComponentInfoRequest request{APP_ID_PEMBERLY, m_componentIndex, 0};
        Send(APPLICATION_COMPONENT_INFO_REQUEST, &request, sizeof request);
        m_handler.SetState(UPDATE_COMPONENT_INFO_SENT);
        break;
    }
    case UPDATE_SEND_DATA_REQUEST: {
        // The exchange reads and clears the flag in one step, so one cancel request stops one
        // download. OnComponentData looks at it too, which covers a cancel made while a block is
        // under way.
        if (m_cancel.exchange(false)) {
            Abandon(kUpdateCancelled);
            break;
        }
        // m_expectedBlock moves only after a block has been written, so coming back to this state
        // after a wrong block asks for the same one again.
        const ApplicationComponentDataRequest request{APP_ID_PEMBERLY, m_componentIndex, m_expectedBlock};
        Send(APPLICATION_COMPONENT_DATA_REQUEST, &request, sizeof request);
        m_handler.SetState(UPDATE_DATA_REQUEST_SENT);
        break;
    }
    default:
        break;
    }
}

void CServerConnectionUpdateSubHandler::OnMessage(uint16_t messageId, const uint8_t* payload, uint32_t length)
{
    switch (messageId) {
    // Accepted without action, so that it does not end up in the log as unrecognized.
    case APPLICATION_ID:
        break;
    case APPLICATION_COMPATIBILITY_RESPONSE:
        OnCompatibility(payload, length);
        break;
    case APPLICATION_INFO_RESPONSE:
        OnInfo(payload, length);
        break;
    case APPLICATION_COMPONENT_INFO_RESPONSE:
        OnComponentInfo(payload, length);
        break;
    case APPLICATION_COMPONENT_DATA_RESPONSE:
        OnComponentData(payload, length);
        break;
    default:
        if (uint32_t heldBack = 0; m_unexpectedLog.Allow(heldBack))
            DebugPrint("[%s] Message ID %d not recognized (Size of message: %d bytes; %u such lines held back)",
                       m_handler.RemoteName(), messageId, length, heldBack);
        break;
    }
}

void CServerConnectionUpdateSubHandler::OnCompatibility(const uint8_t* payload, uint32_t length)
{
    if (m_handler.GetState() != UPDATE_COMPATIBILITY_SENT)
        return;
    // Both flags stay false for a response that is too short or a server that is not accepted.
    // Either way verdict 0 is posted and the connection closes.
    bool compatible = false;
    bool updateAvailable = false;
    if (length >= sizeof(ApplicationCompatibilityResponse)) {
        ApplicationCompatibilityResponse response;
        std::memcpy(&response, payload, sizeof response);
        DebugPrint("{-}: Received APPLICATION_COMPATIBILITY_RESPONSE (Compatible: %d, Update Available: %d)",
                   response.compatible, response.updateAvailable);
        if (IsAcceptedServer(response.serverApplicationId, response.serverVersion)) {
            compatible = response.compatible != 0;
            updateAvailable = response.updateAvailable != 0;
        }
    }
    // No verdict is posted on this path. OnInfo goes on from here and posts verdict 1 for an
    // update without components, the abandonment for one that is too large, and otherwise the
    // offer.
    if (updateAvailable) {
        m_handler.SetState(UPDATE_SEND_INFO);
        return;
    }
    m_handler.Mailbox().PostIn({InboxKind::Verdict, 0, uint16_t(compatible ? 1 : 0), {}, {}});
    m_handler.SetState(compatible ? HANDLER_LOGIN : HANDLER_CLOSING);
}

void CServerConnectionUpdateSubHandler::OnInfo(const uint8_t* payload, uint32_t length)
{
    if (m_handler.GetState() != UPDATE_INFO_SENT || length < sizeof(ApplicationInfoResponse))
        return;
    ApplicationInfoResponse info;
    std::memcpy(&info, payload, sizeof info);
    DebugPrint("{-}: Received APPLICATION_INFO_RESPONSE (Version: 0x%08x, # of Components: %d)", info.updateVersion,
               info.componentCount);
    m_updateVersion = info.updateVersion;
    m_componentCount = info.componentCount;
    m_totalSize = info.totalSize;
    // Clears an earlier answer before the offer is posted. Clearing it afterwards could wipe out a
    // decision the operator had already made.
    m_decision.store(0, std::memory_order_release);
    // Tested before the operator is asked. The limit is 256 * 1,048,576 = 268,435,456 bytes; one
    // byte more abandons the update.
    if (m_componentCount != 0 && m_totalSize > kMaxUpdateBytes) {
        Abandon(FormatText("an update of %u bytes is more than the %u bytes a console update may have", m_totalSize,
                           kMaxUpdateBytes));
        return;
    }
    if (m_componentCount == 0) {
        m_handler.Mailbox().PostIn({InboxKind::Verdict, 0, 1, {}, {}});
        m_handler.SetState(HANDLER_LOGIN);
        return;
    }
    // The offer stands for the verdict: the server is compatible.
    m_handler.Mailbox().PostIn({InboxKind::UpdateOffered, 0, 0, std::vector<uint8_t>(payload, payload + sizeof info), {}});
    m_handler.SetState(UPDATE_AWAIT_DECISION);
}

// Takes the configured folder, then a non-empty TMPDIR, then /tmp. mkdtemp replaces the six X
// characters in place, so it needs a writable buffer, and it creates a new folder that only the
// owner can enter.
bool CServerConnectionUpdateSubHandler::MakeDownloadFolder()
{
    std::string base = m_temporaryFolder;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = FormatText("%s/Wexmo_Update_0x%08x_XXXXXX", base, m_updateVersion);
    if (!::mkdtemp(pattern.data()))
        return false;
    m_downloadFolder = pattern;
    return true;
}

void CServerConnectionUpdateSubHandler::OnComponentInfo(const uint8_t* payload, uint32_t length)
{
    if (m_handler.GetState() != UPDATE_COMPONENT_INFO_SENT || length < sizeof(ApplicationComponentInfoResponse))
        return;
    ApplicationComponentInfoResponse info;
    std::memcpy(&info, payload, sizeof info);
    m_fileName = FixedToUtf8(info.fileName, kComponentFileNameChars);
    m_fileSize = info.fileSize;
    DebugPrint("{-}: Received APPLICATION_COMPONENT_INFO_RESPONSE (Component: %d, File Name: %s, File Size: %u)",
               m_componentIndex, LoggableText8(m_fileName), m_fileSize);
    if (!IsPlainFileName(m_fileName)) {
        Abandon(FormatText("file name \"%s\" refused", LoggableText8(m_fileName)));
        return;
    }
    // Compares with what is left of the announced total, because adding first could overflow. With
    // 1000 bytes announced in total and 700 taken, a file of 400 exceeds the remaining 300. The
    // subtraction cannot wrap, as m_bytesAnnounced grows only after this test.
    if (m_fileSize > m_totalSize - m_bytesAnnounced) {
        Abandon(FormatText("file \"%s\" of %u bytes is larger than the update announced", m_fileName, m_fileSize));
        return;
    }
    m_bytesAnnounced += m_fileSize;
    // Created private and not executable, whatever the run flag says: the operator installs it.
    const std::string path = m_downloadFolder + "/" + m_fileName;
    // O_EXCL makes an existing name fail, so a second component with the same name abandons the
    // update instead of overwriting the first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    m_file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!m_file) {
        DebugPrint("Error %d opening file %s", errno, path);
        Abandon("file not created");
        return;
    }
    m_expectedBlock = 0;
    m_bytesWritten = 0;
    // An empty file has no block to ask for, and OnComponentData would reject a block of length 0,
    // so the component is finished at once.
    if (m_fileSize == 0)
        FinishComponent();
    else
        m_handler.SetState(UPDATE_SEND_DATA_REQUEST);
}

void CServerConnectionUpdateSubHandler::OnComponentData(const uint8_t* payload, uint32_t length)
{
    if (m_handler.GetState() != UPDATE_DATA_REQUEST_SENT || length < sizeof(ApplicationComponentDataHeader))
        return;
    ApplicationComponentDataHeader header;
    std::memcpy(&header, payload, sizeof header);
    // Nothing of a wrong block is written or counted.
    if (header.block != m_expectedBlock) {
        if (uint32_t heldBack = 0; m_unexpectedLog.Allow(heldBack))
            DebugPrint("[%s] ERROR: Not the Block expected ... re-requesting last block (%u such lines held back)",
                       m_handler.RemoteName(), heldBack);
        m_handler.SetState(UPDATE_SEND_DATA_REQUEST);
        return;
    }
    if (m_cancel.exchange(false)) {
        Abandon(kUpdateCancelled);
        return;
    }
    const uint32_t count = header.length;
    // A block must bring at least one byte, lie wholly within the message and fit into the rest of
    // the file. With a file of 2500 bytes and 2048 written, a block of 452 completes it and one of
    // 500 abandons the update. The length check above keeps the first subtraction from wrapping.
    if (count == 0 || count > length - sizeof header || count > m_fileSize - m_bytesWritten) {
        Abandon("size mismatch");
        return;
    }
    if (std::fwrite(payload + sizeof header, 1, count, m_file) != count) {
        DebugPrint("Error %d writing file", errno);
        Abandon("write error");
        return;
    }
    m_bytesWritten += count;
    ++m_blocksReceived;
    // m_blocksReceived runs on over all components, while m_expectedBlock starts again at 0 for
    // each file. The size is cut to whole kB, so 2500 bytes show as 2 kB.
    m_handler.Mailbox().PostIn({InboxKind::UpdateProgress, 0, uint16_t(m_blocksReceived), {},
                                FormatText("%s (%d kB)", m_fileName, m_fileSize / 1024)});
    if (m_bytesWritten < m_fileSize) {
        ++m_expectedBlock;
        m_handler.SetState(UPDATE_SEND_DATA_REQUEST);
        return;
    }
    FinishComponent();
}

void CServerConnectionUpdateSubHandler::FinishComponent()
{
    // Closing flushes buffered data, so a full disk may show up only here. m_file is cleared
    // before the result is tested, or Abandon would close it a second time.
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!closed) {
        DebugPrint("Error %d closing file", errno);
        Abandon("write error");
        return;
    }
    // The index is raised first: with 3 components, finishing index 2 gives 3, which is not below
    // 3, and the download is reported complete.
    if (++m_componentIndex < m_componentCount) {
        m_handler.SetState(UPDATE_NEXT_COMPONENT);
        return;
    }
    m_handler.Mailbox().PostIn({InboxKind::UpdateDownloaded, 0, 0, {}, m_downloadFolder});
    m_handler.SetState(HANDLER_LOGIN);
}

// Callers return straight afterwards, since setting another state would undo the move to the
// login. It also works with no file open, as when OnInfo refuses the size.
void CServerConnectionUpdateSubHandler::Abandon(const std::string& why)
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    DebugPrint("[%s] Update abandoned: %s", m_handler.RemoteName(), why);
    m_handler.Mailbox().PostIn({InboxKind::UpdateAbandoned, 0, 0, {}, why});
    m_handler.SetState(HANDLER_LOGIN);
}
