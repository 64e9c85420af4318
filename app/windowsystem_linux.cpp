#include "app/windowsystem.h"

#include <QByteArray>
#include <QCoreApplication>

void prepareWindowSystem()
{
    // Only take effect before the application object exists. Scaling takes the scale from
    // the desktop (QT_SCREEN_SCALE_FACTORS, Xft.dpi) and keeps fonts at their logical size;
    // high-DPI pixmaps make QIcon hand out the @2x images rather than stretched 1x ones.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // The X11 platform plugin otherwise loads its GLX integration, and with it libGL and
    // the DRI driver, for every window.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", QByteArrayLiteral("none"));
}
