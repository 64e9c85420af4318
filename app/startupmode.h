#pragma once

#include "service/controlprotocol.h"

#include <QString>

enum class StartupMode { Windowed, RestoreSystemProxy, DiagnoseConnection, WatchSystemProxy, Control };

// The first argument that is exactly one of the mode switches decides; anything else
// (other letter case, "=value" suffixes, unknown options) is skipped here.
StartupMode selectStartupMode(int argc, char **argv);

// The client a watcher waits for: "--watch-system-proxy PID START-STAMP", the hidden mode
// in which a client's own child puts the system proxy back after that client died.
struct WatchedOwner
{
    qint64 pid = 0;
    QString start;
};
// False unless the two arguments after the switch are a pid and a non-empty stamp.
bool parseWatchedOwner(int argc, char **argv, WatchedOwner *owner);

// A request to the running client: "--status", "--connect [NODE-ID]", "--disconnect" or
// "--toggle" (the first of them given), with "--json" anywhere for a JSON answer.
struct ControlOptions
{
    ControlRequest request;
    bool json = false;
};
// False, with the reason, for a node id that is not a positive whole number.
bool parseControlOptions(int argc, char **argv, ControlOptions *options, QString *error);
