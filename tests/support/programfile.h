#pragma once
// Windows program files for tests: the update service reads component versions from them.

#include <cstdint>
#include <string>

/** A minimal PE32+ file whose only section holds a version resource (or, without it, an icon). */
std::string MakeProgramFile(uint32_t versionMs, uint32_t versionLs, uint32_t fileFlags, bool withVersion = true);
