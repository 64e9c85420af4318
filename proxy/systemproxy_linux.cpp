/*
 * Routes proxy reads and writes to one of two desktop settings stores, chosen by the name "gnome"
 * or "kde", and the overloads without a name use the store that matches the running desktop.
 * readRestorableSystemProxy reads like readSystemProxy but also refuses when writing the snapshot
 * back would not restore every key as it is now. The file also holds the helpers the stores share:
 * reading the snapshot's flags, splitting host:port text and formatting errors. Each failure
 * returns false and fills `error` only when one is given.
 */
#include "proxy/systemproxy.h"
#include "proxy/desktopsession.h"
#include "proxy/systemproxystores_linux.h"

#include <QStringList>

#include <cmath>

// KDE programs read their own proxy settings and ignore GNOME's, and the other way round;
// every other desktop is served by GNOME's: some programs read them even where the
// desktop itself does not (desktopsession.h).

namespace {

// Recovery files written by one version are read by the next: the names stay as they are.
const char kGnomeStore[] = "gnome";
const char kKdeStore[] = "kde";

// For store "xfce" this gives: Cannot read system proxy (unknown settings store "xfce").
bool failUnknownStore(QString *error, const char *message, const QString &store)
{
    return failProxyOperation(error, message, QStringLiteral("unknown settings store \"%1\"").arg(store));
}

} // namespace

QString systemProxyStore()
{
    // Only a KDE desktop gets "kde"; every other desktop, known or not, gets "gnome".
    return QLatin1String(desktopProxySettings() == DesktopProxySettings::Kde ? kKdeStore : kGnomeStore);
}

bool isSystemProxyStore(const QString &store)
{
    // The match is exact and case-sensitive, so "KDE" is not a store.
    return store == QLatin1String(kGnomeStore) || store == QLatin1String(kKdeStore);
}

QStringList systemProxyStores()
{
    QStringList stores;
    // GNOME is listed only when its schema is installed, while KDE is always listed.
    if (gnomeProxySettingsExist())
        stores.append(QLatin1String(kGnomeStore));
    // KDE's file reads as "no proxy" while it does not exist.
    stores.append(QLatin1String(kKdeStore));
    return stores;
}

bool readSystemProxy(QJsonObject *snapshot, QString *error)
{
    return readSystemProxy(systemProxyStore(), snapshot, error);
}

bool writeSystemProxy(const QJsonObject &snapshot, QString *error)
{
    return writeSystemProxy(systemProxyStore(), snapshot, error);
}

bool readSystemProxy(const QString &store, QJsonObject *snapshot, QString *error)
{
    // Passing nullptr for `unrestorable` means a plain read does not check whether its snapshot
    // could be written back.
    if (store == QLatin1String(kKdeStore))
        return readKdeProxySettings(snapshot, nullptr, error);
    if (store == QLatin1String(kGnomeStore))
        return readGnomeProxySettings(snapshot, nullptr, error);
    return failUnknownStore(error, "Cannot read system proxy", store);
}

bool readRestorableSystemProxy(const QString &store, QJsonObject *snapshot, QString *error)
{
    // The read goes into a local so that `snapshot` stays untouched when the result is refused.
    QJsonObject read;
    QString unrestorable;
    bool readable = false;
    if (store == QLatin1String(kKdeStore))
        readable = readKdeProxySettings(&read, &unrestorable, error);
    else if (store == QLatin1String(kGnomeStore))
        readable = readGnomeProxySettings(&read, &unrestorable, error);
    else
        return failUnknownStore(error, "Cannot read system proxy", store);
    // A failed read keeps the store's own error message.
    if (!readable)
        return false;
    // A single key that could not come back refuses the whole change, before anything is written.
    if (!unrestorable.isEmpty())
        return failProxyOperation(error, "Cannot change system proxy",
                                  unrestorable + QStringLiteral(" could not be put back exactly afterwards"));
    if (snapshot)
        *snapshot = read;
    return true;
}

bool writeSystemProxy(const QString &store, const QJsonObject &snapshot, QString *error)
{
    if (store == QLatin1String(kKdeStore))
        return writeKdeProxySettings(snapshot, error);
    if (store == QLatin1String(kGnomeStore))
        return writeGnomeProxySettings(snapshot, error);
    return failUnknownStore(error, "Cannot write system proxy", store);
}

int snapshotFlags(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double flags = value.toDouble();
    // The range check comes before the cast, because casting NaN or a double outside int is
    // undefined. For example, 3e9 and -1 give 0, and 2.7 is truncated to 2.
    if (!std::isfinite(flags) || flags < 0 || flags > 0x7fffffff)
        return 0;
    return static_cast<int>(flags);
}

bool splitHostPort(const QString &text, QString *host, int *port)
{
    // For "[::1]:8080" this splits into host "[::1]" and port 8080, and for ":80" into an empty
    // host and 80.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    const QString digits = text.mid(colon + 1);
    // At most five digits keeps toInt far from overflow, because 99999 is the largest value that
    // can reach the check below.
    if (digits.isEmpty() || digits.size() > 5)
        return false;
    for (const QChar c : digits) {
        // Only ASCII 0 to 9 pass, so a sign or a space is refused here instead of being left to
        // toInt.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int value = digits.toInt();
    // Port 0 passes, so "host:0" gives port 0.
    if (value > 65535)
        return false;
    *host = text.left(colon);
    *port = value;
    return true;
}

bool failProxyOperation(QString *error, const char *message, const QString &cause)
{
    // For example, "Cannot write system proxy" with cause "x" becomes "Cannot write system proxy
    // (x)".
    if (error)
        *error = QString::fromLatin1(message) + QStringLiteral(" (") + cause + QLatin1Char(')');
    return false;
}
