#pragma once

#include <QJsonValue>
#include <QString>

// An identifier of one run of a process: empty when the process is gone (or a zombie),
// and different for two runs that share a pid, also across reboots.
QString processStartStamp(qint64 pid);

// True when `pid`, a number read back from a file, still names the process run whose
// stamp was `stamp`. Anything that is not a valid pid names no run.
bool isProcessRunAlive(const QJsonValue &pid, const QString &stamp);
