/*
 * Finds which process owns the other end of a loopback TCP connection: the socket inode comes from
 * the kernel's /proc TCP tables, then each candidate's open descriptors are searched for a link to
 * that inode.
 */
#include "support/socketowner.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace {

// "0100007F:1F90" -> 0x1F90
quint16 portOf(const QString &hexAddress)
{
    // Takes the hex after the last colon, so tcp6 addresses parse the same way.
    return quint16(hexAddress.section(QLatin1Char(':'), -1).toUInt(nullptr, 16));
}

// The socket inode of the connection whose local end is `peerPort` and whose remote end
// is `localPort`, from the kernel's TCP tables.
QString socketInode(quint16 peerPort, quint16 localPort)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // header
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
            // Field 1 is the local address, 2 the remote and 9 the inode; the row wanted is the
            // peer's side, whose local port is `peerPort`. Only ports are compared.
            if (fields.size() > 9 && portOf(fields.at(1)) == peerPort && portOf(fields.at(2)) == localPort)
                return fields.at(9);
        }
    }
    return QString();
}

} // namespace

qint64 loopbackPeerProcess(quint16 peerPort, quint16 localPort, const QList<qint64> &candidates)
{
    const QString inode = socketInode(peerPort, localPort);
    // Inode 0 means the row has no socket to match.
    if (inode.isEmpty() || inode == QLatin1String("0"))
        return 0;
    const QString target = QStringLiteral("socket:[%1]").arg(inode);
    for (qint64 pid : candidates) {
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
            // readlink does not terminate the text, so only `length` bytes are compared.
            char link[64];
            const ssize_t length = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(),
                                              link, sizeof link);
            if (length > 0 && QLatin1String(link, int(length)) == target)
                return pid;
        }
    }
    return 0;
}
