#include "app/windowsystem.h"

#include <QByteArray>
#include <QCoreApplication>

void prepareWindowSystem()
{
    // Only takes effect before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // The X11 platform plugin otherwise loads its GLX integration, and with it libGL and
    // the DRI driver, for every window.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", QByteArrayLiteral("none"));
}
