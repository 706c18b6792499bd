/*
 * Lets straight-line test code drive Qt windows. Timers fire and windows react only while an event
 * loop runs, which is what ProcessUntil provides between two looks at its condition.
 * TestApplication has to come before any widget or timer is used; its first call creates the
 * application and later calls return the same one.
 */
#include "viewfixture.h"

#include <QCoreApplication>
#include <QPixmap>

#include <cstdlib>
#include <filesystem>

QApplication& TestApplication()
{
    static int argc = 1;
    static char name[] = "test_pemberly_shell_views";
    static char* argv[] = {name, nullptr};
    // The 0 keeps a platform already set in the environment; QApplication reads the variable when
    // constructed, so this comes first.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication application(argc, argv);
    return application;
}

std::string ScreenshotFolder()
{
    const auto bin = std::filesystem::canonical("/proc/self/exe").parent_path();
    const auto folder = bin.parent_path() / "test-artifacts" / "screenshots";
    std::filesystem::create_directories(folder);
    return folder.string();
}

bool SaveScreenshot(QWidget& window, const std::string& name)
{
    window.adjustSize();
    return window.grab().save(QString::fromStdString(ScreenshotFolder() + "/" + name + ".png"));
}

bool ProcessUntil(const std::function<bool()>& condition, uint32_t timeoutMs)
{
    const uint64_t end = MonotonicMs64() + timeoutMs;
    while (MonotonicMs64() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (condition())
            return true;
        SleepMs(2);
    }
    return condition();
}

void OnNextModal(std::function<void(QWidget&)> act)
{
    // The shot fires inside the modal's own loop, so call this before opening the modal.
    QTimer::singleShot(0, [act] {
        QWidget* modal = nullptr;
        ProcessUntil([&] { return (modal = QApplication::activeModalWidget()) != nullptr; }, 5000);
        if (modal)
            act(*modal);
    });
}

std::unique_ptr<QTimer> StartSessionTick(CServerConnection& connection)
{
    TestApplication();
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, [&connection] { connection.Tick(); });
    timer->start(10);
    return timer;
}
