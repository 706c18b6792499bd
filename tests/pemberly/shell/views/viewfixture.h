#pragma once
// The console's windows offscreen against the real hallisto program in the test's network
// namespace: one QApplication for the program, event loops run until what a test waits for
// happens, screenshots under build/test-artifacts/screenshots.

#include "pemberly/shell/sessionfixture.h"
#include "support/scriptedprompts.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

/** The program's one QApplication, offscreen. */
QApplication& TestApplication();

/** Where screenshots go: build/test-artifacts/screenshots beside the programs' bin folder. */
std::string ScreenshotFolder();
/** Saves the window's image as <name>.png there; false when it could not be written. */
bool SaveScreenshot(QWidget& window, const std::string& name);

/** Runs the event loop until the condition holds; false after the real-time bound. */
bool ProcessUntil(const std::function<bool()>& condition, uint32_t timeoutMs = 20000);

/** The window's child of that object name; a test failure when there is none. */
template <typename Widget>
Widget* Child(QWidget& window, const char* name)
{
    Widget* widget = window.findChild<Widget*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

/** Runs `act` on the next modal window once it is shown (within 5 s). */
void OnNextModal(std::function<void(QWidget&)> act);

/** A timer that ticks the session every 10 ms while event loops run, as the main window does. */
std::unique_ptr<QTimer> StartSessionTick(CServerConnection& connection);

class ViewTest : public SessionTest {
protected:
    ViewTest() { TestApplication(); }

    ScriptedPrompts prompts;
};
