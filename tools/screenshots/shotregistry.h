#pragma once

#include <vector>

class ShotSession;

// One window's shot function: builds the window in each of its states and hands every
// state to ShotSession::capture().
using ShotFunction = void (*)(ShotSession &session);

struct ShotEntry
{
    const char *window; // lower-case name, also the file-name prefix of its pictures
    ShotFunction shoot;
};

// Every registered window, in registration order.
const std::vector<ShotEntry> &shotTable();

// Adds a window to the table before main() runs. One static instance per shots_*.cpp:
//   static const ShotRegistration registration("download-dialog", &shootDownloadDialog);
class ShotRegistration
{
public:
    ShotRegistration(const char *window, ShotFunction shoot);
};
