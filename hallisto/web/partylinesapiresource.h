#pragma once
// "/api/v1/config/partylines": the labels family restricted to this server's party lines.

#include "hallisto/web/labelsapiresource.h"

class CPartyLinesApiResource : public CLabelsApiResource {
public:
    void GetLabelCategory(uint8_t& category) const override { category = 1; }
};
