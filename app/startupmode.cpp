#include "app/startupmode.h"

#include <QString>

StartupMode selectStartupMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--restore-system-proxy"))
            return StartupMode::RestoreSystemProxy;
        if (argument == QLatin1String("--diagnose-connection"))
            return StartupMode::DiagnoseConnection;
    }
    return StartupMode::Windowed;
}
