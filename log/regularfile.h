#pragma once

#include <QByteArray>
#include <QString>

// Outcome of reading a file the program relies on but does not control the contents of
// (its recovery file, a node file named on the command line).
enum class RegularFileRead {
    Read,      // the whole file is in `contents`
    Missing,   // nothing at all exists at the path
    Refused,   // something exists but is not a readable regular file within the limit
};

// Reads `path` only when it names a regular file itself: a symbolic link (dangling or
// not), a FIFO, a socket or a device is refused without being opened for reading, so a
// FIFO cannot block and /dev/zero cannot fill memory. A file larger than `maxBytes` is
// refused. `error` receives an English reason for Refused.
RegularFileRead readRegularFile(const QString &path, qint64 maxBytes, QByteArray *contents,
                                QString *error);

// True when `path` names nothing at all or a regular file itself (not a link to one):
// the only things a file the program writes may replace.
bool isAbsentOrRegularFile(const QString &path);
