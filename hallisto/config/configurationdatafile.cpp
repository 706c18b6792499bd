#include "hallisto/config/configurationdatafile.h"

#include "common/debuglog.h"
#include "platform/filesystem.h"

CConfigurationDataFile::CConfigurationDataFile(std::string soundFolder)
    : CConfigurationData(std::move(soundFolder)),
      // Left uninitialised: pages are only taken as the image or a read fills them.
      m_fileBuffer(new uint8_t[kMaxConfigurationFileBytes]),
      m_configurationFilePath(kConfigurationFileName),
      m_fileSystem(&GetPosixFileSystem())
{
}

CConfigurationDataFile::~CConfigurationDataFile() = default;

void CConfigurationDataFile::SetFileSystem(IFileSystem* fileSystem)
{
    m_fileSystem = fileSystem ? fileSystem : &GetPosixFileSystem();
}

void CConfigurationDataFile::LogLine(std::string_view line) const
{
    if (m_logLineWriter)
        m_logLineWriter(line);
    else
        DebugPrint("%s", line);
}
