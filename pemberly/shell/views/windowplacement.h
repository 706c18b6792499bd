#pragma once
// Restoring and saving a window's position in the profile (under the window's section name).

#include "pemberly/shell/consoleprofile.h"

#include <string>

class QWidget;

void RestoreWindowPosition(QWidget& window, CConsoleProfile& profile, const std::string& name, bool withSize);
void SaveWindowPosition(QWidget& window, CConsoleProfile& profile, const std::string& name, bool withSize);
