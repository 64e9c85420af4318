#include "app/startupmode.h"

namespace {

const char kWatchSwitch[] = "--watch-system-proxy";

} // namespace

StartupMode selectStartupMode(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--restore-system-proxy"))
            return StartupMode::RestoreSystemProxy;
        if (argument == QLatin1String("--diagnose-connection"))
            return StartupMode::DiagnoseConnection;
        if (argument == QLatin1String(kWatchSwitch))
            return StartupMode::WatchSystemProxy;
    }
    return StartupMode::Windowed;
}

bool parseWatchedOwner(int argc, char **argv, WatchedOwner *owner)
{
    for (int i = 1; i < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) != QLatin1String(kWatchSwitch))
            continue;
        if (i + 2 >= argc)
            return false;
        bool numeric = false;
        owner->pid = QString::fromLocal8Bit(argv[i + 1]).toLongLong(&numeric);
        owner->start = QString::fromLocal8Bit(argv[i + 2]);
        return numeric && owner->pid > 0 && !owner->start.isEmpty();
    }
    return false;
}
