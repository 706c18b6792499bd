/*
 * Fills the core's table of trunking functions and installs it, so the core calls Kelvo, Delec,
 * Quorvane and telephone-interface code through pointers. Captureless lambdas adapt the functions
 * whose form differs from the table's.
 */
#include "hallisto/trunking/trunkseam.h"

#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/serviceseams.h"
#include "hallisto/trunking/delectrunkingthread.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"
#include "hallisto/trunking/kelvotelephoneinterfacethread.h"
#include "hallisto/trunking/kelvotrunkingthread.h"
#include "hallisto/trunking/quorvaneconnectionhandler.h"
#include "hallisto/trunking/telephoneinterfacelines.h"

void RegisterTrunkSeam()
{
    // Static because only its address is handed over; the entries are matched by position, so
    // their order must follow the members of TrunkSeam.
    static const TrunkSeam seam{
        &SetKelvoRemoteCrosspoint,
        &SendKelvoDialRequest,
        &HasDelecConnection,
        &SetDelecCrosspoint,
        [](TrunkingStatusValues& values) {
            GetKelvoTrunkingStatus(values.trunkingStatus, values.trunksInUse, values.trunksDefined);
            // Runs second and gets the whole structure, after the Kelvo call has been given its
            // three fields.
            FillDelecTrunkingStatus(values);
        },
        [](CConnectionHandlerFactory& factory) { RegisterQuorvaneConnectionHandler(factory); },
        &ReportTelephoneInterfaceLineState,
        &TelephoneInterfaceFourWirePort,
        [](int client) { return GetTelephoneInterfaceLines().GetState(client); },
        &CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus,
        [] {
            // Without a thread object the answer is not connected.
            const CKelvoTelephoneInterfaceThread* link = GetKelvoTelephoneInterfaceThread();
            return link && link->GetState() == CKelvoTelephoneInterfaceThread::STATE_CONNECTED;
        },
    };
    SetTrunkSeam(&seam);
}
