#include "ui/highdpi.h"

#include <QCoreApplication>

void enableHighDpiDrawing()
{
    // Takes the scale from the desktop (QT_SCREEN_SCALE_FACTORS, Xft.dpi) and keeps fonts
    // at their logical size; without it a scaled screen gets tiny text.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // Without it QIcon hands out 1x pixmaps that are then stretched, and ignores @2x files.
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
}
