#pragma once
// Ends an editor window once its presenter has a result: accepted for Ok, rejected for Cancel,
// its timer stopped. Nothing happens while the result is None.

#include "pemberly/shell/logindlg.h"

class QDialog;
class QTimer;

void EndWithResult(QDialog& window, DialogResult result, QTimer& tick);
