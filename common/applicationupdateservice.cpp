/*
 * Answers a TCP peer's identification, compatibility and update-download messages. The service
 * keeps no state per peer: the application ID and version that later messages need are stored in
 * the connection, so one object can serve many connections. GetApplicationUpdateInfo picks a
 * method by message ID. Identification and compatibility requests store the identity and then
 * create the connection's handler; info, component-info and data requests are dropped until that
 * handler exists. These three look the update up afresh through FindUpdate, using the stored
 * version because their payloads carry none, so a peer has to identify itself before it can
 * download.
 */
#include "common/applicationupdateservice.h"

#include "common/applicationcompatibility.h"
#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/connectionthread.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_APPLICATION_UPDATE>;

/** The message's fields, copied out of a payload that may sit at any alignment; false when it is too short. */
template <typename Message>
bool ReadMessage(const uint8_t* payload, uint32_t length, Message& message, uint32_t minimumBytes = sizeof(Message))
{
    // minimumBytes lets a message with optional trailing fields arrive short. A component-info
    // request passes with 6 of its 8 bytes, while a 5-byte one is refused.
    if (length < minimumBytes)
        return false;
    // Clearing first gives the fields a short payload lacks the value 0 instead of stack contents.
    // Bytes beyond the structure are ignored, so a longer message still reads correctly.
    std::memset(&message, 0, sizeof(message));
    std::memcpy(&message, payload, std::min<uint32_t>(length, sizeof(message)));
    return true;
}

// Sends a fixed-size packed structure as the whole payload. Without an output queue the answer is
// dropped silently, so callers that must have a handler check for it themselves.
template <typename Message>
void Reply(CConnectionThread& connection, uint16_t messageId, const Message& message)
{
    if (CMessageQueue* queue = connection.GetOutputQueue())
        queue->PushCopy(messageId, 0, &message, int32_t(sizeof(message)));
}

/** The platform a client of this application means when it announces none. */
uint32_t WithAnnouncedPlatform(uint32_t applicationId, uint32_t version)
{
    // The platform sits in bits 4 to 7 of the packed version. A low byte of 0x05 has none (0x05 &
    // 0xF0 is 0) and gets the iOS value; 0x15 already names one and stays as it is.
    constexpr uint32_t kPlatformMask = 0xF0;
    if (applicationId == APP_ID_IOS_CLIENT && (version & kPlatformMask) == 0)
        return version | (uint32_t(PLATFORM_IOS) << 4);
    return version;
}

// Failed also covers a block that yields no bytes, so a successful read has at least one byte of
// data.
enum class BlockRead { Read, Failed };

/** Reads one block of a component file; `read` bytes of data on success, else the error's line in `error`. */
BlockRead ReadComponentData(const std::string& path, uint16_t block, uint8_t* data, uint32_t& read, std::string& error)
{
    // The file is opened and closed again for a single block, so no file handle is tied to a peer
    // that stops halfway through a download.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = FormatText("ReadComponentData() ... Error %d opening file %s", errno, path);
        return BlockRead::Failed;
    }
    // The largest block number gives 65535 * 16350 = 1071497250, which still fits a 32-bit long.
    const long offset = long(block) * long(kComponentBlockBytes);
    BlockRead result = BlockRead::Failed;
    // A block that starts beyond the end fails here with `error` left empty, so the caller writes
    // just its general line.
    if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) >= offset) {
        read = 0;
        // A short read is normal for the last block: a 40000-byte file has blocks 0 and 1 of 16350
        // bytes and block 2 of 7300. If the size is an exact multiple, such as 32700, block 2
        // starts at the end, reads 0 bytes and counts as failed.
        if (std::fseek(file, offset, SEEK_SET) == 0)
            read = uint32_t(std::fread(data, 1, kComponentBlockBytes, file));
        if (read > 0)
            result = BlockRead::Read;
        else
            error = FormatText("ReadComponentData() ... Error %d reading file %s", errno, path);
    }
    std::fclose(file);
    return result;
}

} // namespace

// The source is kept as a plain pointer and not freed here, so it must outlive the service.
CApplicationUpdateService::CApplicationUpdateService(const IApplicationUpdateSource* source, uint32_t serverVersion)
    : m_pSource(source), m_serverVersion(serverVersion)
{
}

// Other message IDs, the service's own response IDs among them, fall through without effect.
// Nothing is returned to say whether a message was consumed.
void CApplicationUpdateService::GetApplicationUpdateInfo(CConnectionThread& connection, uint16_t messageId,
                                                         const uint8_t* payload, uint32_t length) const
{
    switch (messageId) {
    case APPLICATION_ID: OnApplicationId(connection, payload, length); break;
    case APPLICATION_COMPATIBILITY_REQUEST: OnCompatibilityRequest(connection, payload, length); break;
    case APPLICATION_INFO_REQUEST: OnInfoRequest(connection, payload, length); break;
    case APPLICATION_COMPONENT_INFO_REQUEST: OnComponentInfoRequest(connection, payload, length); break;
    case APPLICATION_COMPONENT_DATA_REQUEST: OnComponentDataRequest(connection, payload, length); break;
    // The two legacy first messages carry no identity that is read here; the message ID alone
    // decides which application the peer is taken for.
    case LEGACY_CLIENT_FIRST_MESSAGE: OnLegacyFirstMessage(connection, APP_ID_CONTROL_PANEL_FOR_WINDOWS_TOLVANIC); break;
    case LEGACY_CONSOLE_FIRST_MESSAGE: OnLegacyFirstMessage(connection, APP_ID_ADMIN_CONSOLE_TOLVANIC); break;
    default: break;
    }
}

// Identification gets no reply. The identity is stored before CreateHandler, so that it is already
// in the connection when the handler is made.
void CApplicationUpdateService::OnApplicationId(CConnectionThread& connection, const uint8_t* payload,
                                                uint32_t length) const
{
    ApplicationIdentity identity;
    if (!ReadMessage(payload, length, identity))
        return;
    Log::Info("[%s] Received APPLICATION_ID (Size:%d) ... App ID: 0x%08x, Version: 0x%08x", connection.GetRemoteName(),
              length, identity.applicationId, identity.version);
    connection.SetApplication(identity.applicationId, identity.version);
    connection.CreateHandler();
}

// Does the work of an identification and also answers, so a peer may start with this message
// instead of APPLICATION_ID.
void CApplicationUpdateService::OnCompatibilityRequest(CConnectionThread& connection, const uint8_t* payload,
                                                       uint32_t length) const
{
    ApplicationIdentity identity;
    if (!ReadMessage(payload, length, identity))
        return;
    Log::Info("[%s] Received APPLICATION_COMPATIBILITY_REQUEST (Size: %d) ... App ID: 0x%08x, Version: 0x%08x",
              connection.GetRemoteName(), length, identity.applicationId, identity.version);
    // Two versions are in use from here on. The compatibility and update checks get the version as
    // the peer sent it; the connection and the choice of reply length use the one with the
    // platform filled in.
    const uint32_t stored = WithAnnouncedPlatform(identity.applicationId, identity.version);
    connection.SetApplication(identity.applicationId, stored);
    const bool compatible = IsApplicationVersionCompatible(identity.applicationId, identity.version);
    // Without a catalogue the flag is simply 0; the peer still gets its compatibility answer.
    const bool update = m_pSource && m_pSource->IsUpdateAvailable(identity.applicationId, identity.version);
    connection.CreateHandler();
    // When no handler came into being for this application, the peer gets no answer at all, not
    // even a negative one.
    if (!connection.GetHandler())
        return;
    CSoftwareVersion version;
    version.Decode(stored);
    // The reply length depends on the peer's version: a 2.2 peer gets 2 bytes, a 2.3 peer 12. A
    // peer expecting one layout would misread the other, since `compatible` is at offset 0 in the
    // short one and 8 in the long one.
    if (version.IsOlderThan(kLongCompatibilityResponseMajor, kLongCompatibilityResponseMinor, kAnyVersionPart,
                            kAnyVersionPart)) {
        const ApplicationCompatibilityShortResponse response{uint8_t(compatible), uint8_t(update)};
        Reply(connection, APPLICATION_COMPATIBILITY_RESPONSE, response);
        return;
    }
    const ApplicationCompatibilityResponse response{APP_ID_HALLISTO, m_serverVersion, uint8_t(compatible),
                                                    uint8_t(update), {0, 0}};
    Reply(connection, APPLICATION_COMPATIBILITY_RESPONSE, response);
}

// The version comes from the connection, so the result depends on the last SetApplication call.
// `update` is to be used only after true.
bool CApplicationUpdateService::FindUpdate(const CConnectionThread& connection, uint32_t applicationId, bool withSizes,
                                           ApplicationUpdate& update) const
{
    return m_pSource && m_pSource->FindUpdate(applicationId, connection.GetApplicationVersion(), withSizes, update);
}

// Summarises the offered update. A known peer gets a reply even when nothing is offered, with a
// component count of 0. This request also changes the stored version, which affects the component
// requests that follow it.
void CApplicationUpdateService::OnInfoRequest(CConnectionThread& connection, const uint8_t* payload,
                                              uint32_t length) const
{
    ApplicationInfoRequest request;
    if (!ReadMessage(payload, length, request))
        return;
    Log::Info("[%s]: Received APPLICATION_INFO_REQUEST (Size: %d) ...  App ID: 0x%08x", connection.GetRemoteName(),
              length, request.applicationId);
    if (!connection.GetHandler())
        return;
    // Platform and release type play no part in the version ranges from now on.
    connection.SetApplication(connection.GetApplicationId(), connection.GetApplicationVersion() & ~0xFFu);
    ApplicationInfoResponse response{};
    // This lookup ignores the peer's version, so updateVersion can be set while no entry matches
    // below. The component count, not the version, tells whether there is something to download.
    if (m_pSource)
        m_pSource->GetApplicationVersion(request.applicationId, response.updateVersion);
    ApplicationUpdate update;
    // Sizes are requested because totalSize is their sum; a file that cannot be opened adds 0.
    if (FindUpdate(connection, request.applicationId, true, update)) {
        for (const auto& component : update.components)
            response.totalSize += component.size;
        response.componentCount = uint16_t(update.components.size());
        response.prompt = update.prompt;
    }
    Reply(connection, APPLICATION_INFO_RESPONSE, response);
}

// Describes one component by its index in the update entry. The order of the entry's components
// therefore has to stay the same between this request and the data requests for the same index.
void CApplicationUpdateService::OnComponentInfoRequest(CConnectionThread& connection, const uint8_t* payload,
                                                       uint32_t length) const
{
    ApplicationComponentInfoRequest request;
    if (!ReadMessage(payload, length, request, kComponentInfoRequestMinBytes))
        return;
    Log::Info("[%s] Received APPLICATION_COMPONENT_INFO_REQUEST (Size: %d) ... App ID: 0x%08x, Component: %d",
              connection.GetRemoteName(), length, request.applicationId, request.componentIndex);
    if (!connection.GetHandler())
        return;
    ApplicationComponentInfoResponse response{};
    ApplicationUpdate update;
    // An unknown update or an index past the end still gets a reply, with an empty file name, size
    // 0 and flag 0. With three components, index 2 is the last that is filled in.
    if (FindUpdate(connection, request.applicationId, true, update) &&
        request.componentIndex < update.components.size()) {
        const ApplicationUpdateComponent& component = update.components[request.componentIndex];
        CopyToFixed(response.fileName, kComponentFileNameChars, component.fileName);
        response.fileSize = component.size;
        response.runFlag = component.flag;
    }
    Reply(connection, APPLICATION_COMPONENT_INFO_RESPONSE, response);
}

// Sends one block of one component. The peer drives the download by asking block by block, and
// nothing about its progress is needed to answer, so blocks may be repeated or requested in any
// order.
void CApplicationUpdateService::OnComponentDataRequest(CConnectionThread& connection, const uint8_t* payload,
                                                       uint32_t length) const
{
    ApplicationComponentDataRequest request;
    if (!ReadMessage(payload, length, request))
        return;
    // Logging block 0 alone keeps a download of thousands of blocks from flooding the log.
    if (request.block == 0)
        Log::Info("[%s] Received APPLICATION_COMPONENT_DATA_REQUEST (Size: %d) ... App ID: 0x%08x, Component: %d, Block: %d",
                  connection.GetRemoteName(), length, request.applicationId, request.componentIndex, request.block);
    // The queue is checked before the buffer is allocated and the file read, since without it the
    // work would be wasted.
    CMessageQueue* queue = connection.GetOutputQueue();
    if (!connection.GetHandler() || !queue)
        return;

    // Header and data share one buffer of 4 + 16350 bytes, so the file is read straight into its
    // final place behind the header.
    constexpr uint32_t kHeaderBytes = sizeof(ApplicationComponentDataHeader);
    // Zeroed, so that a failed block carries no stale memory.
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kHeaderBytes + kComponentBlockBytes]());
    // Allocation failure drops the request without a reply instead of throwing an exception on the
    // connection thread.
    if (!reply)
        return;
    uint32_t read = 0;
    std::string error;
    ApplicationUpdate update;
    // The order of the conditions matters: the index is checked before it is used to pick the
    // path, and the file is touched only when both earlier tests pass.
    const bool found = FindUpdate(connection, request.applicationId, true, update) &&
                       request.componentIndex < update.components.size() &&
                       ReadComponentData(update.components[request.componentIndex].path, request.block,
                                         reply.get() + kHeaderBytes, read, error) == BlockRead::Read;
    ApplicationComponentDataHeader header{request.block, uint16_t(read)};
    if (found) {
        // Summed in 64 bits, since several 32-bit sizes can together exceed 4 GB.
        uint64_t offerBytes = 0;
        for (const auto& component : update.components)
            offerBytes += component.size;
        connection.NoteUpdateBlockSent(request.componentIndex, request.block, update.components.size(), offerBytes);
    } else {
        // A peer may ask for what fails as often as it likes.
        if (uint32_t heldBack = 0; connection.AllowPeerLine(heldBack)) {
            if (!error.empty())
                Log::Error("%s", error);
            Log::Error("[-]: ERROR: Failed to read component data ... invalidating Block # to force re-request "
                       "(%u such lines held back)",
                       heldBack);
        }
        // A failure still sends a full-length block of zeros, 16354 bytes with the header; the
        // block number 0xFFFF is what marks it as invalid.
        header = {kFailedComponentBlock, uint16_t(kComponentBlockBytes)};
    }
    std::memcpy(reply.get(), &header, kHeaderBytes);
    // The buffer passes to the queue. The length comes from the header, so a last block of 7300
    // bytes goes out as 7304 bytes and not as the whole allocation.
    queue->PushOwned(APPLICATION_COMPONENT_DATA_RESPONSE, 0, std::move(reply), int32_t(kHeaderBytes + header.length));
}

// Acts only while the connection has no handler, so a later message with the same ID cannot change
// the identity or make another handler. The version already stored is kept.
void CApplicationUpdateService::OnLegacyFirstMessage(CConnectionThread& connection, uint32_t applicationId) const
{
    if (connection.GetHandler())
        return;
    connection.SetApplication(applicationId, connection.GetApplicationVersion());
    connection.CreateHandler();
}
