#pragma once
// "/api/v1/config/labels" and its siblings for clients, party lines and fixed groups: every label,
// or this server's labels of one category, as JSON objects of the configuration file's keys. GET
// lists short forms or answers chosen labels in full (or their value lists with "list"); PUT
// changes one label, POST creates a label of this server at the lowest free index, DELETE removes
// one. A request runs under the configuration's exchange lock (the whole list only while it copies
// the records), and changes reach consoles, the failover peer and the file through the store's
// setters. Level-1 sessions see passwords masked and cannot touch master administrators; a web
// control panel changes only its own label.

#include "hallisto/web/baseapiresource.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

class CConfigurationData;
class CConfigurationDataFile;
class CLabelJsonMembers;
namespace web::json {
class value;
}

/** What a session may see and change of labels. */
struct LabelSessionRights {
    int16_t session = kNoApiSession;
    bool panel = false;       // a web control panel: its own label only, no credentials
    bool master = false;      // level 0: passwords in the clear, credentials of master administrators
};

class CLabelsApiResource : public CBaseApiResource {
public:
    /** The category filter: 0xFF any label, else this server's labels of category 0, 1 or 2. */
    virtual void GetLabelCategory(uint8_t& category) const { category = 0xFF; }

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override;
    bool AdmitsPanelSession(ApiMethod method, const ApiRequest& request, int16_t session) const override;
    /** A few chosen labels; more go to the workers, and the whole list (milliseconds of work) to the lane for
        long requests, so that one request naming a thousand labels never stalls an I/O thread's connections. */
    bool NeverWaits(ApiMethod method, const ApiRequest& request) const override
    {
        constexpr long kQuickLabels = 8;
        return method == API_METHOD_GET && !request.pathInfo.empty() &&
               std::count(request.pathInfo.begin(), request.pathInfo.end(), ',') < kQuickLabels;
    }
    bool IsLong(ApiMethod method, const ApiRequest& request) const override
    {
        return method == API_METHOD_GET && request.pathInfo.empty();
    }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandleDeleteRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;

private:
    ApiResultCode GetAllLabels(CConfigurationDataFile& file, const LabelSessionRights& rights, ApiResponse& response);
    ApiResultCode GetChosenLabels(CConfigurationDataFile& file, const std::vector<uint16_t>& labels,
                                  const LabelSessionRights& rights, ApiResponse& response);
    ApiResultCode GetValueLists(CConfigurationData& configuration, const ApiRequest& request,
                                const std::vector<uint16_t>& labels, ApiResponse& response);
    /** The label IDs of "/a,b,...", 0xFFFF for each that names no label. */
    std::vector<uint16_t> ParseLabelIds(const std::string& pathInfo) const;
    /** A label's JSON text in short or full form, credentials as the session may see them. */
    std::string LabelText(CConfigurationDataFile& file, int labelId, bool full, const LabelSessionRights& rights);
    /** The label's object as LabelText writes it, before it becomes text. */
    web::json::value LabelObject(CConfigurationDataFile& file, int labelId, bool full, const LabelSessionRights& rights);
    /**
     * Under the exchange lock: the checks that need the label as it is now, then the stores of a
     * PUT body whose form was judged for judgedCategory. -1, the label's display name and whether
     * its saved section changed, or the refusal's code with nothing stored.
     */
    ApiResultCode StoreLabelChanges(CConfigurationData& c, int labelId, int judgedCategory, const web::json::value& body,
                                    const CLabelJsonMembers& members, const LabelSessionRights& rights,
                                    std::string& labelName, bool& changed);
};

/** The rights of a request's session. */
LabelSessionRights LabelRightsOf(int16_t session);
