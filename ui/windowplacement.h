#pragma once

#include <QPoint>
#include <QSize>

// Size of every window of the account and purchase flow.
inline constexpr QSize kAccountWindowSize(880, 560);

// Fixes a window of the account flow at 880 x 560 and moves it to `point`, unless the
// point is (0, 0), which leaves the placing to the window system. Usually called with
// the top-left corner of sharedWindowPosition() (service/session.h).
//
// A template, instantiated by the windows themselves with any type offering
// setFixedSize(QSize) and move(QPoint), so that code below the windows can be tried
// with a stand-in.
template <typename Window>
void placeWindow(Window *window, const QPoint &point)
{
    window->setFixedSize(kAccountWindowSize);
    if (!point.isNull())
        window->move(point);
}
