#pragma once

#include <QString>

// An identifier of one run of a process: empty when the process is gone (or a zombie),
// and different for two runs that share a pid, also across reboots.
QString processStartStamp(qint64 pid);
