#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The exit address a trace body reports: the rest of the first line that starts with
// "ip=", or a null string when there is no such line.
QString exitAddressFromTrace(const QByteArray &body);

// Writes `report` as indented JSON to `path` through a temporary file that replaces the
// target only once it is complete. False when the file could not be replaced, or when
// something other than a regular file (a link, a device, a FIFO) is at `path`.
bool saveDiagnosticReport(const QString &path, const QJsonObject &report);
