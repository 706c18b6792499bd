#pragma once
// "/api/v1/config/clients": the labels family restricted to this server's clients.

#include "hallisto/web/labelsapiresource.h"

class CClientsApiResource : public CLabelsApiResource {
public:
    void GetLabelCategory(uint8_t& category) const override { category = 0; }
};
