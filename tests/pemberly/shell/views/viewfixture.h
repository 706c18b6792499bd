#pragma once
// The console's windows offscreen against the real hallisto program in the test's network
// namespace: one QApplication for the program, event loops run until what a test waits for
// happens, screenshots under build/test-artifacts/screenshots.

#include "pemberly/shell/sessionfixture.h"
#include "support/scriptedprompts.h"

#include <QApplication>
#include <QWidget>

#include <functional>
#include <string>

/** The program's one QApplication, offscreen. */
QApplication& TestApplication();

/** Where screenshots go: build/test-artifacts/screenshots beside the programs' bin folder. */
std::string ScreenshotFolder();
/** Saves the window's image as <name>.png there; false when it could not be written. */
bool SaveScreenshot(QWidget& window, const std::string& name);

/** Runs the event loop until the condition holds; false after the real-time bound. */
bool ProcessUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 20000);

class ViewTest : public SessionTest {
protected:
    ViewTest() { TestApplication(); }

    ScriptedPrompts prompts;
};
