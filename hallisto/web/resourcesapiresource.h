#pragma once
// "/api/v1/resources": lists, uploads and deletes the files of the sound, graphics and avatar
// folders, so a browser page manages them without access to the server's disk. Every session may
// list; only an administrator may upload or delete. Names are plain file names directly inside the
// folder; an upload is written to a temporary file in that folder and renamed, so a reader never
// sees half a file and a failed upload leaves nothing behind.

#include "hallisto/web/baseapiresource.h"

#include <cstddef>
#include <string>
#include <string_view>

/** The largest uploaded file taken. */
constexpr size_t kDefaultMaxUploadBytes = 64 * 1024 * 1024;

/** One file field of a multipart/form-data body. */
struct FormDataFile {
    std::string fileName;
    std::string_view content;
};

/**
 * The file of the field `field` in a multipart/form-data body with that Content-Type header value;
 * false when the body is not such a message or holds no file under that field.
 */
bool FindFormDataFile(std::string_view contentType, std::string_view body, std::string_view field, FormDataFile& file);

class CResourcesApiResource : public CBaseApiResource {
public:
    explicit CResourcesApiResource(size_t maxUploadBytes = kDefaultMaxUploadBytes) : m_maxUploadBytes(maxUploadBytes) {}

    /** The upload limit and room for the form's own headers; larger bodies are refused by the engine. */
    size_t GetMaxBodyBytes() const override { return m_maxUploadBytes + 64 * 1024; }
    /** Uploads arrive in a temporary file, never whole in memory. */
    bool TakesBodyAsFile() const override { return true; }

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override
    {
        return method == API_METHOD_GET || method == API_METHOD_HEAD ? 2 : 1;
    }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandleDeleteRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;

private:
    /** The type's number and folder, and for a delete the checked file name; -1 or the result code. */
    static ApiResultCode ParseResourceParameters(const ApiRequest& request, int& type, std::string& folder,
                                                 std::string* fileName);

    size_t m_maxUploadBytes;
};
