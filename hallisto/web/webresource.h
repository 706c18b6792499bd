#pragma once
// What the HTTP engine calls for a registered path. CBaseApiResource implements it for every REST
// resource and page; the engine runs HandleRequest on its worker pool, several requests at a time,
// also on one object, so implementations keep no per-request state in the object.

#include "hallisto/web/apirequest.h"
#include "hallisto/web/apiresponse.h"

#include <cstddef>

/** Bodies above this size are refused with 413 unless a resource raises its limit. */
constexpr size_t kDefaultMaxBodyBytes = 1024 * 1024;
/** The request line and headers together; larger requests are refused with 431. */
constexpr size_t kMaxHeaderBytes = 8 * 1024;

class IWebResource {
public:
    virtual ~IWebResource() = default;
    /** Answers one request; runs on a worker thread of the engine and may block. */
    virtual void HandleRequest(const ApiRequest& request, ApiResponse& response) = 0;
    /** The largest request body this resource takes (uploads raise it). */
    virtual size_t GetMaxBodyBytes() const { return kDefaultMaxBodyBytes; }
};
