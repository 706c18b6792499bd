#pragma once
// "/api/v1/config/fixedgroups": the labels family restricted to this server's fixed groups.

#include "hallisto/web/labelsapiresource.h"

class CFixedGroupsApiResource : public CLabelsApiResource {
public:
    void GetLabelCategory(uint8_t& category) const override { category = 2; }
};
