#pragma once
// The clients that stream video from their browser now (bit c = client c), as their web control
// panels announce it; a client's bit goes when its login session ends.

#include "hallisto/core/clients/clientsets.h"

CSharedBitSet& GetVideoStreamingClients();
