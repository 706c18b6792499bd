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
