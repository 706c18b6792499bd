// Feeds arbitrary bytes to the configuration file reader as the content of a configuration file.
// A crash, a sanitizer report, a reader that does not return (libFuzzer's -timeout) or label
// entries that disagree with the address maps afterwards are findings.

#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationfilereader.h"
#include "labeladdresscheck.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto configuration = std::make_unique<CConfigurationData>();
    CConfigurationFileReader reader(*configuration, {});
    reader.ReadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const std::string fault = LabelAddressFault(*configuration); !fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
