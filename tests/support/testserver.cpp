/*
 * On construction adds recording handlers that share one log to the factory; also frames an
 * application ID and version.
 */
#include "support/testserver.h"

TestServer::TestServer(const IApplicationUpdateSource* source, uint32_t serverVersion) : updates(source, serverVersion)
{
    RegisterRecordingHandlers(factory, log);
}

std::vector<uint8_t> IdentityFrame(uint16_t messageId, uint32_t applicationId, uint32_t version)
{
    return Frame(messageId, 0, Concat({Le32(applicationId), Le32(version)}));
}
