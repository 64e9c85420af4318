#pragma once

enum class StartupMode { Windowed, RestoreSystemProxy, DiagnoseConnection };

// The first argument that is exactly one of the two mode switches decides; anything
// else (other letter case, "=value" suffixes, unknown options) is skipped here.
StartupMode selectStartupMode(int argc, char **argv);
