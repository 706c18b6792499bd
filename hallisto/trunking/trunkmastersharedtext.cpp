/*
 * Reads the shared text from its file, accepting only the exact length.
 */
#include "hallisto/trunking/trunkmastersharedtext.h"

#include "hallisto/core/mainwindow.h"

#include <cstdio>

std::string TrunkMasterSharedTextPath()
{
    return ProgramFolderPath(kTrunkMasterSharedTextFile);
}

bool LoadTrunkMasterSharedText(uint8_t (&text)[kTrunkMasterSharedTextBytes])
{
    std::FILE* file = std::fopen(TrunkMasterSharedTextPath().c_str(), "rb");
    if (file == nullptr)
        return false;
    const size_t read = std::fread(text, 1, sizeof text, file);
    // Tries one byte more, so a 257-byte file is refused; after a false result the buffer may be
    // partly filled.
    const bool longer = std::fgetc(file) != EOF;
    std::fclose(file);
    return read == sizeof text && !longer;
}
