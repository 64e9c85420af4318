#include "app/singleapplication.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Empty when `path` is a directory only this user can enter: not a symbolic link, owned by
// this user, mode 0700. Otherwise what is wrong with it, for the log.
QString privacyProblem(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("%1 cannot be examined: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("%1 is a symbolic link").arg(path);
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("%1 is not a directory").arg(path);
    if (status.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user").arg(path);
    const unsigned mode = status.st_mode & 07777;
    if (mode != S_IRWXU)
        return QStringLiteral("%1 is open to others (mode %2, not 0700)").arg(path).arg(mode, 4, 8, QLatin1Char('0'));
    return QString();
}

// The private directory under the user's own cache folder, made on first use. Without a
// session runtime directory Qt would fall back to /tmp/runtime-<user>, a name any local
// user can take first (Qt then refuses it, and every start would run unguarded); the cache
// folder lies in the user's home, where no one else can claim a name.
QString cacheMeetingPlace(QString *problem)
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    const QString parent = cache + QStringLiteral("/Brallenvox");
    const QString directory = parent + QStringLiteral("/instance");
    if (cache.isEmpty() || !QDir().mkpath(parent)) {
        *problem = QStringLiteral("the cache folder %1 cannot be made").arg(parent);
        return QString();
    }
    // An existing directory keeps its mode and owner: it is checked, never repaired, as
    // whoever opened it may already have put something in it.
    if (::mkdir(QFile::encodeName(directory).constData(), S_IRWXU) == 0)
        ::chmod(QFile::encodeName(directory).constData(), S_IRWXU); // whatever the umask
    *problem = privacyProblem(directory);
    return problem->isEmpty() ? directory : QString();
}

} // namespace

QString SingleApplication::localServerAddress(const QString &serverName, QString *problem)
{
    problem->clear();
    if (serverName.isEmpty())
        return QString();
    // The socket lives where no other user can reach, take or fake it: the session's
    // runtime directory when it is set and private, else a private directory of our own.
    QString directory = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (directory.isEmpty() || !privacyProblem(directory).isEmpty()) {
        directory = cacheMeetingPlace(problem);
        if (directory.isEmpty())
            return QString();
    }
    const QString address = directory + QLatin1Char('/') + serverName;
    // A longer path would be cut short by the socket address and name another file.
    if (QFile::encodeName(address).size() >= static_cast<int>(sizeof(sockaddr_un::sun_path))) {
        *problem = QStringLiteral("the socket path %1 is too long").arg(address);
        return QString();
    }
    return address;
}
