/*
 * Lists, stores and deletes the sound, graphics and image files that clients manage, each kind in
 * its own folder. Every request first passes ParseResourceParameters, which maps the "type"
 * parameter to a folder. An upload then goes from the body, in memory or mapped from a file,
 * through FindFormDataFile to the upload quota, which is handed StoreFile as the step that writes.
 * Stored and deleted files are followed by a refresh of the sums in the configuration, so that
 * records match the folder again. Log lines about refused uploads are rate-limited, because
 * clients can cause them at will.
 */
#include "hallisto/web/resourcesapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/peerlogtext.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/soundevents.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/uploadquota.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/webpaths.h"
#include "platform/files.h"

#include <cpprest/json.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

struct ResourceType {
    const char* name;
    const char* folder;
};

// The position in this table is the type number used in the log, and GET treats number 0, the
// sound files, specially; a new entry therefore belongs at the end.
constexpr ResourceType kTypes[] = {
    {"SOUND_FILES", "Sound Files"},
    {"GRAPHICS_FILES", "Graphics Files"},
    {"IMAGE_FILES", "Web Resources/Avatars"},
};

/** The value of `name` in a header value's "; name=value" parameters, quotes removed. */
std::string_view HeaderParameter(std::string_view header, std::string_view name)
{
    // The result is a view into the header and lives no longer than it. For "multipart/form-data;
    // boundary=abc" the search stops at the semicolon, skips the space, matches "boundary" and
    // returns "abc". An empty result stands for a missing parameter as well as for an empty or
    // unterminated one.
    size_t at = 0;
    while ((at = header.find(';', at)) != std::string_view::npos) {
        ++at;
        while (at < header.size() && header[at] == ' ')
            ++at;
        const size_t equals = header.find('=', at);
        if (equals == std::string_view::npos)
            return {};
        if (!EqualsIgnoringAsciiCase(header.substr(at, equals - at), name))
            continue;
        std::string_view value = header.substr(equals + 1);
        // A quoted value ends at the next quote, so "a;b" in quotes keeps its semicolon, while an
        // unquoted value stops there.
        if (!value.empty() && value.front() == '"') {
            const size_t close = value.find('"', 1);
            return close == std::string_view::npos ? std::string_view() : value.substr(1, close - 1);
        }
        return value.substr(0, value.find(';'));
    }
    return {};
}

/**
 * Writes the file next to its destination, in its folder (made when missing), and renames it there
 * while the session's rights still hold: judged under the exchange lock that a change of those
 * rights is stored under, so that nothing is stored once that change is answered. Nothing is left
 * when it is not stored; `rightsGone` says whether the rights were why.
 */
bool StoreFile(const std::string& folder, const std::string& name, std::string_view content, int16_t session,
               bool& rightsGone)
{
    rightsGone = false;
    CreateDirectories(folder);
    // The temporary file shares the destination's folder because rename replaces a file in one
    // step only within one file system. Its prefix lets GET leave unfinished uploads out of the
    // list.
    std::string temporary = folder + "/" + std::string(kUploadTemporaryPrefix) + "XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file readable by its owner alone; the mode is widened before the file
    // gets its final name.
    bool stored = WriteAllToDescriptor(fd, content) && ::fchmod(fd, 0644) == 0;
    // close stands first so that it runs even after a failed write, and its own failure counts,
    // since a write error may show up only here.
    stored = ::close(fd) == 0 && stored;
    if (stored) {
        // Stays without a mutex when there is no configuration. Otherwise it is held over both the
        // rights check and the rename; releasing it between them would let a change of rights slip
        // in.
        std::unique_lock<std::recursive_mutex> lock;
        if (CConfigurationData* configuration = GetConfigurationData())
            lock = std::unique_lock(configuration->GetExchangeLock());
        rightsGone = !ApiSessionMayStore(session);
        stored = !rightsGone && ::rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0;
    }
    // Covers a failed write, lost rights and a failed rename alike.
    if (!stored)
        ::unlink(temporary.c_str());
    return stored;
}

/** Any session may repeat a refused upload at will: one line per interval, with the count held back. */
void LogRefusedUpload(const std::string& fileName, UploadVerdict verdict)
{
    // One limiter serves the refused uploads of all sessions, so a flood from one also holds back
    // lines about others.
    static CLogRate rate;
    if (uint32_t heldBack = 0; rate.Allow(heldBack))
        Log::Warning("[Resources API]: ***WARNING*** Upload of '%s' refused: %s (%u such lines held back)",
                     PeerTextForLog(fileName), UploadVerdictText(verdict), heldBack);
}

/**
 * The records that name the file offer the panels the sum of what it now holds, 0 once it is gone:
 * a panel keeps its copy of a picture or sound until the sum it is offered changes.
 */
void RefreshSumsOfRecordsNaming(const std::string& fileName)
{
    if (CConfigurationData* configuration = GetConfigurationData())
        configuration->RefreshDataFileSums(GetAdministrationServices().GetGraphicsFolder(), fileName);
}

/** A file's bytes mapped for reading: an upload is searched without being copied into memory. */
class MappedFile {
public:
    // A file that cannot be opened or mapped leaves the object empty instead of reporting an
    // error; the upload then fails as bad form data. Empty files are skipped because mmap rejects
    // a length of zero. The mapping stays valid after the descriptor is closed.
    explicit MappedFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat status {};
        if (::fstat(fd, &status) == 0 && status.st_size > 0) {
            void* mapped = ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                m_data = static_cast<const char*>(mapped);
                m_size = size_t(status.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile()
    {
        if (m_data)
            ::munmap(const_cast<char*>(m_data), m_size);
    }
    // A copy would unmap the same range a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Valid only while this object lives; an empty object gives a view of length 0 with a non-null
    // pointer.
    std::string_view View() const { return {m_data ? m_data : "", m_size}; }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace

// Walks the parts of a multipart body until one has the wanted field name and a file name. The
// content is returned as a view into the body, so the body must outlive the result. With boundary
// "b" and the body "--b", CRLF, "H", CRLF, CRLF, "xy", CRLF, "--b--", the walk starts at 3, finds
// the headers' end at 6 and takes bytes 10 and 11 as content. It then moves to 17, where "--"
// instead of CRLF ends the loop.
bool FindFormDataFile(std::string_view contentType, std::string_view body, std::string_view field, FormDataFile& file)
{
    if (!EqualsIgnoringAsciiCase(contentType.substr(0, contentType.find(';')), "multipart/form-data"))
        return false;
    const std::string_view boundaryText = HeaderParameter(contentType, "boundary");
    if (boundaryText.empty())
        return false;
    const std::string delimiter = "--" + std::string(boundaryText);
    const std::string next = "\r\n" + delimiter;
    // Text in front of the first delimiter is skipped.
    size_t at = body.find(delimiter);
    if (at == std::string_view::npos)
        return false;
    at += delimiter.size();
    while (body.substr(at, 2) == "\r\n") {
        // The search starts at the CRLF that ends the delimiter line, so a part without headers is
        // recognized too and gets an empty header block.
        const size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string_view::npos)
            return false;
        const std::string_view headers = body.substr(at + 2, headersEnd + 2 - (at + 2));
        const size_t contentStart = headersEnd + 4;
        // The CRLF before a delimiter belongs to the delimiter, not to the content. A part with no
        // delimiter after it counts as cut off, and the body is refused.
        const size_t contentEnd = body.find(next, contentStart);
        if (contentEnd == std::string_view::npos)
            return false;
        std::string_view disposition;
        // Header names are compared without regard to case, and if Content-Disposition is repeated
        // the last one counts. On a last line without CRLF, substr clamps the oversized length.
        for (size_t line = 0; line < headers.size();) {
            const size_t lineEnd = headers.find("\r\n", line);
            const std::string_view text = headers.substr(line, lineEnd - line);
            const size_t colon = text.find(':');
            if (colon != std::string_view::npos && EqualsIgnoringAsciiCase(text.substr(0, colon), "Content-Disposition"))
                disposition = text.substr(colon + 1);
            line = lineEnd == std::string_view::npos ? headers.size() : lineEnd + 2;
        }
        // The presence of a file name separates a file from an ordinary form field of the same
        // name.
        const size_t nameAt = disposition.find("filename=");
        if (HeaderParameter(disposition, "name") == field && nameAt != std::string_view::npos) {
            file.fileName = std::string(HeaderParameter(disposition, "filename"));
            file.content = body.substr(contentStart, contentEnd - contentStart);
            return true;
        }
        // Leaves the position directly behind a delimiter, as it was before the first round.
        at = contentEnd + next.size();
    }
    return false;
}

// API_RESULT_UNDEFINED means success. Callers that need no "filename" parameter pass a null
// fileName, and the check of the name is then left out.
ApiResultCode CResourcesApiResource::ParseResourceParameters(const ApiRequest& request, int& type, std::string& folder,
                                                             std::string* fileName)
{
    if (request.query.empty())
        return API_RESULT_BAD_URL;
    const std::string* typeName = request.GetParameter("type");
    // Stays -1 when the parameter is missing or matches no table entry; the comparison is
    // case-sensitive.
    type = -1;
    for (int i = 0; typeName && i < int(std::size(kTypes)); ++i) {
        if (*typeName == kTypes[i].name)
            type = i;
    }
    if (type < 0)
        return API_RESULT_BAD_URL_PARAMETERS;
    folder = ProgramFolderPath(kTypes[type].folder);
    if (fileName) {
        const std::string* name = request.GetParameter("filename");
        // Only files directly inside the folder: a name with a separator or ".." names nothing.
        if (!name || !IsPlainName(*name) || !IsUploadFileName(*name))
            return API_RESULT_BAD_URL_PARAMETERS;
        *fileName = *name;
    }
    return API_RESULT_UNDEFINED;
}

// Any parameter error is answered as a bad URL here, while POST and DELETE pass on the specific
// code.
ApiResultCode CResourcesApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    int type = 0;
    std::string folder;
    if (ParseResourceParameters(request, type, folder, nullptr) != API_RESULT_UNDEFINED)
        return API_RESULT_BAD_URL;
    web::json::value resources = web::json::value::array();
    size_t count = 0;
    std::error_code error;
    // The error-code overloads keep a missing or unreadable folder from throwing: the answer is
    // then an empty list. An error midway ends the list with the entries found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        if (it->is_directory(statusError) || name.starts_with(kUploadTemporaryPrefix))
            continue;
        // Sound files whose name maps to a sound id are not listed, though the other two types
        // show every remaining file.
        if (type == 0 && SoundIdFromFileName(name) != 0)
            continue;
        web::json::value entry = web::json::value::object(true);
        entry["RESOURCE_NAME"] = web::json::value::string(name);
        resources[count++] = entry;
    }
    web::json::value answer = web::json::value::object(true);
    answer["RESOURCES"] = resources;
    response.Write(answer.serialize());
    Log::Info("[Resources API]: GET ... Resource Type: %d, Resource Count: %d", type, int(count));
    return API_RESULT_OK_JSON;
}

ApiResultCode CResourcesApiResource::HandlePostRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    int type = 0;
    std::string folder;
    const ApiResultCode parsed = ParseResourceParameters(request, type, folder, nullptr);
    if (parsed != API_RESULT_UNDEFINED)
        return parsed;
    // Declared at this level because body and later file.content point into the mapping, which
    // must last until the file is stored and logged.
    std::optional<MappedFile> mapped;
    std::string_view body = request.body;
    if (!request.bodyFile.empty())
        body = mapped.emplace(request.bodyFile).View();
    FormDataFile file;
    // The size limit is applied to the file's content alone, without the multipart framing, and an
    // oversized file gets the same answer as a malformed body.
    if (!FindFormDataFile(request.GetHeader("Content-Type"), body, "data", file) ||
        file.content.size() > m_maxUploadBytes) {
        // Any session may send such a body at will.
        static CLogRate rate;
        if (uint32_t heldBack = 0; rate.Allow(heldBack))
            Log::Error("[Resources API]: ***ERROR*** Unable to parse file from provided content (%u such lines held back)",
                       heldBack);
        return API_RESULT_BAD_FORM_DATA;
    }
    // The name comes from the form data, not from the URL, and is joined to the folder path later,
    // so it must pass the same checks as the one DELETE receives.
    if (!IsPlainName(file.fileName) || !IsUploadFileName(file.fileName))
        return API_RESULT_BAD_URL_PARAMETERS;
    bool rightsGone = false;
    const UploadVerdict verdict = GetUploadQuota().Store(
        UploadPayerOfClient(GetSessionClientIndex(session)), folder, file.fileName, file.content.size(),
        [&] { return StoreFile(folder, file.fileName, file.content, session, rightsGone); });
    // Looked at before the verdict, because StoreFile returns false both for lost rights and for a
    // failed write; only this flag tells them apart.
    if (rightsGone)
        return API_RESULT_INVALID_AUTHENTICATION;
    if (verdict == UploadVerdict::WriteFailed) {
        Log::Error("[Resources API]: ***ERROR*** Unable to store file: %s", file.fileName);
        return API_RESULT_RESOURCE_ACCESS_ERROR;
    }
    if (verdict != UploadVerdict::Stored) {
        LogRefusedUpload(file.fileName, verdict);
        return API_RESULT_UPLOAD_QUOTA_REACHED;
    }
    Log::Info("[Resources API]: POST ... File Name: %s, Size: %d", file.fileName, int(file.content.size()));
    // Must follow the store, since the sums are to describe the new content.
    RefreshSumsOfRecordsNaming(file.fileName);
    return API_RESULT_NO_CONTENT;
}

ApiResultCode CResourcesApiResource::HandleDeleteRequest(const ApiRequest& request, ApiResponse&, int16_t)
{
    int type = 0;
    std::string folder;
    std::string fileName;
    const ApiResultCode parsed = ParseResourceParameters(request, type, folder, &fileName);
    if (parsed != API_RESULT_UNDEFINED)
        return parsed;
    // Whatever the reason for the failure, the client is told that the file was not found, and the
    // sums stay as they were.
    if (::unlink((folder + "/" + fileName).c_str()) != 0) {
        Log::Info("***ERROR*** Delete file failed: %s", fileName);
        return API_RESULT_FILE_NOT_FOUND;
    }
    RefreshSumsOfRecordsNaming(fileName);
    return API_RESULT_NO_CONTENT;
}
