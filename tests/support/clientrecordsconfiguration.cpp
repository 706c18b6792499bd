/*
 * Builds a small configuration of seven clients in memory and writes it as SystemConfiguration.txt
 * beside a Sound Files folder. AddClient gives a client its label and login name;
 * WriteRecordsConfiguration then sets the few audio and server options the tests look at. The
 * files are what remains, since the configuration object is gone when the function returns.
 */
#include "support/clientrecordsconfiguration.h"

#include "hallisto/config/configurationdatafile.h"
#include "support/configurationfixture.h"

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace recordsfixture {
namespace {

void AddClient(CConfigurationData& config, int client, uint8_t type, const char16_t* name)
{
    const int labelId = 10000 + client;
    LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, type);
    label.selectorName.Set(name);
    label.description.Set(std::u16string(name) + u" desk");
    config.StoreLabelInfo(labelId, &label, sizeof label);
    config.SetClientLoginName(client, name);
}

} // namespace

bool WriteRecordsConfiguration(const std::string& folder)
{
    std::filesystem::create_directories(folder + "/Sound Files");
    // 64 letters and no WAV header: the file gives the folder an entry to list, not a sound to
    // play.
    std::ofstream(folder + "/Sound Files/" + kSoundFile, std::ios::binary) << std::string(64, 'a');
    auto file = std::make_unique<CConfigurationDataFile>();
    file->SetConfigurationFilePath(folder + "/SystemConfiguration.txt");
    CConfigurationData& config = *file;
    // Index -1 sets the default; kPanel gets its own 200 below, while the other six clients are
    // given no value of their own.
    config.SetVoiceActivityDetectionTime(-1, 300);
    AddClient(config, kPanel, 10, u"Panel A");
    AddClient(config, kIosPanel, 16, u"Phone iOS");
    AddClient(config, kSoftphone, 102, u"Softphone");
    AddClient(config, kRegisteredTrunk, 105, u"Reg Trunk");
    AddClient(config, kVideoSource, 150, u"Camera");
    AddClient(config, kDirectTrunk, 104, u"Direct Trunk");
    AddClient(config, kDeviceInterface, 50, u"Four Wire");
    config.SetVoiceActivityDetectionTime(kPanel, 200);
    config.SetAudioCodec(kPanel, 10);
    config.SetAudioEncodeSampleRate(kPanel, 48000);
    config.SetAudioCodec(kIosPanel, 4);
    config.SetAudioCodec(kDeviceInterface, 12);
    config.SetRingToneFileName(kRegisteredTrunk, u"Missing.wav");
    SystemOptions& system = config.GetSystemOptions();
    system.audioMixSampleRate = 16000;
    system.geoMappingServerAddress = inet_addr("10.200.0.9");
    system.geoMappingServerPort = 8090;
    return file->Write() == 0;
}

} // namespace recordsfixture
