#include "hallisto/config/configurationdatafile.h"

#include "common/activitylogfile.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationfilereader.h"
#include "platform/files.h"
#include "platform/filesystem.h"

#include <filesystem>
#include <system_error>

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

HRESULT CConfigurationDataFile::Read()
{
    std::lock_guard lock(m_saveLock);
    return ReadLocked();
}

HRESULT CConfigurationDataFile::ReadLocked()
{
    // A save whose build let its locks go starts again with the records read.
    ++m_bufferTakes;
    // The setters the reader calls would schedule saves of a half-read configuration.
    SetAutosave(false);
    CConfigurationFileReader reader(*this, {m_graphicsFolder, m_soundFolder});
    const HRESULT result = reader.Read(m_configurationFilePath);
    if (result != 0) {
        SetAutosave(true);
        return result;
    }
    m_fileVersion = reader.GetFileVersion();
    ReadCredentialMakers();
    SetArchivePending(true);
    if (m_fileVersion != kConfigurationFileVersion && !RewriteInCurrentVersion(m_fileVersion))
        return 0;   // autosave stays off: no save may replace the newer file
    SetAutosave(true);
    return 0;
}

void CConfigurationDataFile::ReadCredentialMakers()
{
    std::string text;
    if (m_fileSystem == &GetPosixFileSystem())
        ReadFilePrefix(CredentialMakersPath(), kCredentialMakersFileBytes, text);
    const int taken = TakeCredentialMakers(text);
    if (taken > 0)
        DebugPrint("%d credentials made by labels' administrators read from %s", taken, CredentialMakersPath());
}

bool CConfigurationDataFile::RewriteInCurrentVersion(int versionRead)
{
    // A file is replaced only once a copy of it is kept, whatever made it unreadable as it stands
    // (an older or newer version, none at all); an empty one holds nothing to keep.
    std::error_code error;
    const bool empty = std::filesystem::file_size(m_configurationFilePath, error) == 0 && !error;
    if (!empty && !KeepFileOfVersion(versionRead)) {
        LogLine(FormatText("***ERROR*** Configuration file %s of version %d could not be kept: it is not replaced, and changes "
                           "are not saved until the server restarts",
                           m_configurationFilePath, versionRead));
        return false;
    }
    if (WriteLocked() == 0) {
        DebugPrint("Updated Configuration File %c%s%c from version %d to %d", '"', m_configurationFilePath, '"', versionRead,
                   kConfigurationFileVersion);
        m_fileVersion = kConfigurationFileVersion;
    }
    return true;
}

bool CConfigurationDataFile::KeepFileOfVersion(int versionRead)
{
    // Next to the file, whether or not an archive folder is set or its copy succeeds.
    const size_t slash = m_configurationFilePath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : m_configurationFilePath.substr(0, slash);
    const std::string kept = MakeTimestampedFileName(folder, FormatText("%s_version%d", kConfigurationArchiveBaseName, versionRead));
    const int error = FileSystem().CopyToNewFile(m_configurationFilePath, kept, kOwnerOnlyFileMode);
    if (error == 0)
        LogLine(FormatText("Configuration file of version %d kept as %s", versionRead, kept));
    return error == 0;
}

bool CConfigurationDataFile::ReadOrCreate()
{
    // One hold of the save lock: no save starts between the read and the write.
    std::lock_guard lock(m_saveLock);
    if (ReadLocked() == 0 || WriteLocked() == 0)
        return true;
    DebugPrint("ERROR: Unable to read or write Configuration File");
    return false;
}
