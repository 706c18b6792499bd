#pragma once
// Ends an editor window once its presenter has a result: accepted for Ok, rejected for Cancel,
// its timer stopped. Nothing happens while the result is None.

#include "pemberly/shell/logindlg.h"

#include <functional>

class QDialog;
class QTimer;

void EndWithResult(QDialog& window, DialogResult result, QTimer& tick);

/**
 * Starts the window's 10 ms timer: each tick runs `tick`, which says whether the window must be
 * repainted with `show`, and the window ends once `result` is not None.
 */
QTimer* StartEditorTick(QDialog& window, std::function<bool()> tick, std::function<void()> show,
                        std::function<DialogResult()> result);

/** Starts a list window's 100 ms timer: each tick runs `tick`, and the window is rejected once `result` is Cancel. */
QTimer* StartListTick(QDialog& window, std::function<void()> tick, std::function<DialogResult()> result);
