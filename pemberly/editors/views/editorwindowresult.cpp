/*
 * Polls an editor's presenter from a timer owned by its window and turns the presenter's result
 * into accept or reject.
 */
#include "pemberly/editors/views/editorwindowresult.h"

#include <QDialog>
#include <QTimer>

void EndWithResult(QDialog& window, DialogResult result, QTimer& tick)
{
    if (result == DialogResult::None)
        return;
    tick.stop();
    if (result == DialogResult::Ok)
        window.accept();
    else
        window.reject();
}

QTimer* StartEditorTick(QDialog& window, std::function<bool()> tick, std::function<void()> show,
                        std::function<DialogResult()> result)
{
    auto* timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window, [&window, timer, tick, show, result] {
        // Painting comes before the result check, so the last change is shown before the window
        // closes.
        if (tick())
            show();
        EndWithResult(window, result(), *timer);
    });
    timer->start(10);
    return timer;
}

QTimer* StartListTick(QDialog& window, std::function<void()> tick, std::function<DialogResult()> result)
{
    auto* timer = new QTimer(&window);
    QObject::connect(timer, &QTimer::timeout, &window, [&window, timer, tick, result] {
        tick();
        // Ok and None both leave a list window open with its timer running.
        if (result() == DialogResult::Cancel) {
            timer->stop();
            window.reject();
        }
    });
    timer->start(100);
    return timer;
}
