#include "hallisto/web/webseam.h"

#include "hallisto/core/serviceseams.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/servercertificate.h"
#include "hallisto/web/tlscontext.h"

namespace {

/**
 * A live level-0 session of this token and its creation count, read while the session is held so
 * that both name the same session. Unlike ValidateAuthorization it logs nothing: a WebSocket
 * opening's refusal is logged, held back, by the endpoint.
 */
bool ValidateWebSocketAuthorization(std::string_view token, int16_t& session, uint64_t& creation)
{
    ApiSessionHold hold;
    session = FindApiSession(token, hold);
    if (session < 0 || GetSessionAccessLevel(session) != 0) {
        session = kNoApiSession;
        return false;
    }
    creation = GetSessionCreation(session);
    return true;
}

} // namespace

void RegisterWebSeam()
{
    static const WebSeam seam{
        &ValidateWebSocketAuthorization,
        &IsApiSessionLive,
        &GetSessionClientIndex,
        &IsClientSession,
        &GetCipherList,
        [](const std::string& certificateFile, const std::string& privateKeyFile, const std::string& dhParametersFile,
           std::string& error) {
            TlsServerFiles files;
            files.certificateFile = certificateFile;
            files.privateKeyFile = privateKeyFile;
            files.dhParametersFile = dhParametersFile;
            files.cipherList = GetCipherList();
            files.passPhrase = GetServerKeyPassPhrase();
            return CreateServerTlsContext(files, error);
        },
    };
    SetWebSeam(&seam);
}
