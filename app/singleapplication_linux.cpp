#include "app/singleapplication.h"

#include <QStandardPaths>

QString SingleApplication::localServerAddress(const QString &serverName)
{
    // The user's runtime directory ($XDG_RUNTIME_DIR, or a private directory under /tmp
    // when it is unset) is checked to be owned by this user and closed to everyone else,
    // so no other user can reach, take or fake the socket in it.
    const QString runtimeDirectory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtimeDirectory.isEmpty() || serverName.isEmpty())
        return QString();
    return runtimeDirectory + QLatin1Char('/') + serverName;
}
