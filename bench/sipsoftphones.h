#pragma once
// The configuration the SIP call benchmarks start the server with: softphones that register with
// the built-in registrar under their own names (password "pw"), whose lines answer a call at once
// and, while it is up, talk and listen to one party line (selectors always active), so that the
// mixer carries every call's audio to all the others.

#include "common/audiocodectype.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"

#include <memory>
#include <string>
#include <vector>

namespace sipbench {

constexpr int kFirstLabel = 12000;
constexpr int kPartyLineLabel = 10100;
constexpr uint16_t kDataPort = 1000;
constexpr uint16_t kRtpPortBase = 20000;

/** Writes the softphones (client i has LOGIN_NAME names[i]) with the line codec; 0 on success. */
inline int WriteSoftphoneConfiguration(const std::string& folder, const std::vector<std::string>& names, uint8_t codec,
                                       uint16_t sampleRate)
{
    auto stored = std::make_unique<CConfigurationDataFile>();
    CConfigurationDataFile& file = *stored;
    file.SetConfigurationFilePath(folder + "/SystemConfiguration.txt");
    LabelInfo partyLine = MakeLabelRecord(kPartyLineLabel, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 0, 0, u"Bench");
    file.StoreLabelInfo(kPartyLineLabel, &partyLine, sizeof partyLine);
    for (int client = 0; client < int(names.size()); ++client) {
        const std::u16string name(names[size_t(client)].begin(), names[size_t(client)].end());
        LabelInfo label = MakeLabelRecord(kFirstLabel + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 102, name);
        file.StoreLabelInfo(kFirstLabel + client, &label, sizeof label);
        file.SetClientLoginName(client, name);
        file.SetClientLoginPassword(client, u"pw");
        SipClientOptions& sip = file.GetClientOptionsBlock(client)->sip;
        sip.userNamePrefix = '*';
        sip.inboundSession = 1;    // ON_CALL_RECEIVED, answered at once
        sip.outboundSession = 0;
        sip.sipFlags |= SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION | SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST;
        file.SetAudioCodec(client, codec);
        file.SetAudioEncodeSampleRate(client, sampleRate);
        SelectorAssignments* list = file.GetSelectorAssignmentsBlock(client);
        if (list == nullptr)
            return -1;
        list->selectorActivation = 0;   // always active
        list->entries[0] = {};
        list->entries[0].label = kPartyLineLabel;
        list->entries[0].mode = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
        file.SetSelectorCount(client, 1);
    }
    file.SetSipDomainAuthentication(true);
    file.GetSystemOptions().rtpAudioPortBase = kRtpPortBase;
    return file.Write();
}

} // namespace sipbench
