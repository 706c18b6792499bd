/*
 * Carries a window's rectangle between the profile and Qt, leaving it to PlaceRestoredWindow where
 * a saved one goes.
 */
#include "pemberly/shell/views/windowplacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void RestoreWindowPosition(QWidget& window, CConsoleProfile& profile, const std::string& name, bool withSize)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect virtualArea = screen->virtualGeometry();
    const QRect primary = screen->geometry();
    // Before the first show the size may not reflect the layout yet, so the larger of hint and
    // size counts in each direction.
    const QSize current = window.sizeHint().expandedTo(window.size());
    const auto placed = PlaceRestoredWindow(profile.ReadWindowPosition(name), virtualArea.width(), virtualArea.height(),
                                            primary.width(), primary.height(), current.width(), current.height(), withSize);
    if (!placed)
        return;
    window.move(placed->left, placed->top);
    if (withSize)
        window.resize(placed->Width(), placed->Height());
}

void SaveWindowPosition(QWidget& window, CConsoleProfile& profile, const std::string& name, bool withSize)
{
    // For a maximised window this is the rectangle it returns to.
    const QRect frame = window.normalGeometry().isValid() ? window.normalGeometry() : window.geometry();
    WindowRect rect{frame.left(), frame.top(), 0, 0};
    if (withSize) {
        // QRect's right is inclusive: left 100 and width 300 give right() 399, stored as 400.
        rect.right = frame.right() + 1;
        rect.bottom = frame.bottom() + 1;
    }
    profile.WriteWindowPosition(name, rect);
}
