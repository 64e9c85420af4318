/*
 * Reads argv for the startup switches. selectStartupMode returns on the first exact switch,
 * parseWatchedOwner reads the pid and stamp after the watch switch, and parseControlOptions builds
 * the control request. Both selectStartupMode and parseControlOptions use the kControlSwitches
 * table.
 */
#include "app/startupmode.h"

namespace {

const char kWatchSwitch[] = "--watch-system-proxy";

struct ControlSwitch
{
    const char *name;
    ControlCommand command;
};

// Matching is exact and case-sensitive; a switch found here sends selectStartupMode to Control and
// gives parseControlOptions its command.
const ControlSwitch kControlSwitches[] = {
    {"--status", ControlCommand::Status},
    {"--connect", ControlCommand::Connect},
    {"--disconnect", ControlCommand::Disconnect},
    {"--toggle", ControlCommand::Toggle},
};

const ControlSwitch *controlSwitch(const QString &argument)
{
    for (const ControlSwitch &entry : kControlSwitches) {
        if (argument == QLatin1String(entry.name))
            return &entry;
    }
    return nullptr;
}

} // namespace

StartupMode selectStartupMode(int argc, char **argv)
{
    // The order of the arguments decides, not the order of these checks: "--status
    // --diagnose-connection" selects Control.
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--restore-system-proxy"))
            return StartupMode::RestoreSystemProxy;
        if (argument == QLatin1String("--diagnose-connection"))
            return StartupMode::DiagnoseConnection;
        if (argument == QLatin1String(kWatchSwitch))
            return StartupMode::WatchSystemProxy;
        if (controlSwitch(argument))
            return StartupMode::Control;
    }
    return StartupMode::Windowed;
}

bool parseWatchedOwner(int argc, char **argv, WatchedOwner *owner)
{
    for (int i = 1; i < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) != QLatin1String(kWatchSwitch))
            continue;
        // Both values must follow the switch. For argv {prog, --watch-system-proxy, 42}, i is 1
        // and argc is 3, so 1 + 2 >= 3 fails.
        if (i + 2 >= argc)
            return false;
        bool numeric = false;
        owner->pid = QString::fromLocal8Bit(argv[i + 1]).toLongLong(&numeric);
        owner->start = QString::fromLocal8Bit(argv[i + 2]);
        return numeric && owner->pid > 0 && !owner->start.isEmpty();
    }
    return false;
}

bool parseControlOptions(int argc, char **argv, ControlOptions *options, QString *error)
{
    ControlOptions result;
    bool found = false;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--json")) {
            result.json = true;
            continue;
        }
        const ControlSwitch *entry = controlSwitch(argument);
        // Only the first command switch counts. Later ones and unknown arguments are skipped
        // without error, but a --json anywhere still applies.
        if (!entry || found)
            continue;
        found = true;
        result.request.command = entry->command;
        // A node id is read only right after --connect and only when the next argument does not
        // start with '-'. So "--connect --json" leaves the node id as ControlRequest sets it.
        if (entry->command != ControlCommand::Connect || i + 1 >= argc || argv[i + 1][0] == '-')
            continue;
        const QString value = QString::fromLocal8Bit(argv[++i]);
        bool numeric = false;
        result.request.nodeId = value.toInt(&numeric);
        // Zero, negative numbers and non-numbers such as "abc" or "3x" fail here, and options is
        // left untouched.
        if (!numeric || result.request.nodeId <= 0) {
            *error = QStringLiteral("--connect takes a node id (a positive whole number), not \"%1\"").arg(value);
            return false;
        }
    }
    if (!found) {
        *error = QStringLiteral("no command given");
        return false;
    }
    *options = result;
    return true;
}
