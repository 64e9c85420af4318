#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Facts about this computer and installation that the service client and the account
// windows share.

// A stable identity of this computer, shaped like a hardware UUID
// (8-4-4-4-12 upper-case hexadecimal), sent with every API request as "deviceID".
// Computed once and cached for the process; "" when it cannot be determined, in which
// case the next call tries again.
QString deviceIdentity();

// True when any of programFileNames() is not an existing regular file in the program's
// directory (or in `directory`).
bool programFilesMissing();
bool programFilesMissing(const QString &directory);
// The entries of programFileNames() that are not regular files in `directory`, in order.
QStringList missingProgramFiles(const QString &directory);

// What the service is told about the operating system in every request.
struct OperatingSystemFacts
{
    QString name;   // "deviceType", e.g. "Linux"
    int major = 0;
    int minor = 0;
    int micro = 0;
};

// Derives the identity from a machine identifier: a keyed hash, so the raw identifier
// never leaves the computer and other programs cannot correlate the two. "" for an
// empty identifier.
QString deviceIdentityFromMachineId(const QByteArray &machineId);

// Provided by the platform file.
QString readDeviceIdentity();          // uncached; "" when unavailable
QStringList programFileNames();         // relative to the program's directory
OperatingSystemFacts currentOperatingSystem();
