#pragma once
// "/api/v1/config/qg": one JSON document that the server keeps for its REST clients and never
// reads for itself, the file "QG_Config.json" of the program folder (UTF-16LE after a byte-order
// mark), for level-0 administrators. A document is at most 1 MiB on disk; PUT refuses a larger
// one and replaces the file whole (a temporary file renamed), one writer at a time.

#include "hallisto/web/baseapiresource.h"

#include <mutex>

/** The largest "QG_Config.json" that PUT writes and GET reads, byte-order mark included. */
constexpr size_t kMaxQgDocumentBytes = 1024 * 1024;

class CQgConfigApiResource : public CBaseApiResource {
public:
    /** Parsed JSON objects keep their member order from here on, process-wide. */
    CQgConfigApiResource();

    /** Bodies up to twice the file's limit arrive, so that a document too large is answered 422. */
    size_t GetMaxBodyBytes() const override { return 2 * kMaxQgDocumentBytes; }

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 0; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;

private:
    std::mutex m_fileLock;
};
