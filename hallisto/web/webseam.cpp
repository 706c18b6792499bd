#include "hallisto/web/webseam.h"

#include "hallisto/core/serviceseams.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/servercertificate.h"
#include "hallisto/web/tlscontext.h"

void RegisterWebSeam()
{
    static const WebSeam seam{
        &ValidateAuthorization,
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
