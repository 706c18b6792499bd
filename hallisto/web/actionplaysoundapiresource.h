#pragma once
// "/api/v1/action/playsound/...?resource=<file>&clients=<label IDs>": plays a file of
// "Sound Files" once, through the mixer, to those listed clients of this server that are
// connected. The file must be a plain name of that folder and load as a sound.

#include "hallisto/web/baseapiresource.h"

class CActionPlaySoundApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
