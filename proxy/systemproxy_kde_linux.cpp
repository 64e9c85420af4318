#include "proxy/proxyserverlist.h"
#include "proxy/systemproxystores_linux.h"

#include <KConfig>
#include <KConfigGroup>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <array>

// The snapshot lives in KDE's proxy settings, group "Proxy Settings" of kioslaverc in the
// user's configuration directory, which KDE programs (and browsers on a KDE desktop) follow.
//
// Reading:
//   flags  1, plus 2 for ProxyType 1 (manual) and 4 (environment variables), 4 for
//          ProxyType 2 (script URL), 8 for ProxyType 3 (discovered script). Any other
//          ProxyType means no proxy to KDE and reads as 1.
//   pac    "Proxy Config Script" in every mode, so a URL that is not in use survives a
//          restore.
//   server built from httpProxy, httpsProxy, ftpProxy and socksProxy like GNOME's list
//          (proxyserverlist.h): "host:port" when http and https are the same address and
//          ftp and socks are empty, otherwise "proto=..." joined with ";" for every
//          non-empty key. An address "scheme://host PORT" reads as "host:PORT"; a scheme
//          other than the one KDE adds to a bare host ("http://", "socks://" for socks)
//          stays in the host. A value that is no address is carried as it is. In
//          ProxyType 4 the keys name environment variables, and every entry is the name
//          behind a "$"; with no name at all the list is "http=$", which keeps the mode.
//   bypass "NoProxyFor" with its commas as ";" and its semicolons as "," (KDE separates
//          entries at commas, so a semicolon is part of an entry and must come back as
//          one; "<local>" is KDE's token too); when "ReversedException" turns the list
//          into the hosts that do use the proxy, the bypass starts with the entry
//          "<reversed>".
// Writing is the inverse; a server list made only of "$" entries selects ProxyType 4. A
// key that already means the new value is not touched, and a key whose new value is its
// default is removed rather than written, unless a system-wide kioslaverc sets another
// default. Other keys and groups stay as they are.
//
// After a change, running KDE programs are told to read the settings again.

namespace {

const char kFileName[] = "kioslaverc";
const char kGroup[] = "Proxy Settings";
const char kTypeKey[] = "ProxyType";
const char kNoProxyKey[] = "NoProxyFor";
const char kScriptKey[] = "Proxy Config Script";
const char kReversedKey[] = "ReversedException";
const char kReversedToken[] = "<reversed>";
const QChar kVariableMark = QLatin1Char('$');

enum ProxyType { NoProxy = 0, ManualProxy = 1, ScriptProxy = 2, DiscoveredProxy = 3, EnvironmentProxy = 4 };

// In the order of the snapshot's server list.
constexpr int kProtocolCount = kServerProtocolCount;
const std::array<const char *, kProtocolCount> kProtocolKeys = {"httpProxy", "httpsProxy", "ftpProxy", "socksProxy"};
// What KDE's settings module puts in front of a host typed without a scheme.
const std::array<const char *, kProtocolCount> kBareHostSchemes = {"http://", "http://", "http://", "socks://"};

// The keys of the group that the snapshot covers.
struct ProxyKeys
{
    int type = NoProxy;
    std::array<QString, kProtocolCount> proxies;
    QString noProxyFor;
    QString script;
    bool reversed = false;
};

// KDE treats a ProxyType it does not know as no proxy.
int effectiveType(int type)
{
    return type >= NoProxy && type <= EnvironmentProxy ? type : NoProxy;
}

// ---- mapping between keys and snapshot -------------------------------------------------

// "scheme://host PORT" as KDE writes it, or "scheme://host:PORT"; empty when `value` is
// no address.
QString addressFromValue(const QString &value, int protocol)
{
    QString normalised = value;
    const int space = normalised.lastIndexOf(QLatin1Char(' '));
    if (space >= 0)
        normalised[space] = QLatin1Char(':');
    QString host;
    int port = 0;
    if (!splitHostPort(normalised, &host, &port))
        return QString();
    const QLatin1String scheme(kBareHostSchemes[protocol]);
    if (host.startsWith(scheme))
        host = host.mid(scheme.size());
    return host + QLatin1Char(':') + QString::number(port);
}

QString entryFromValue(const QString &value, int protocol, bool variables)
{
    if (value.isEmpty())
        return QString();
    if (variables)
        return kVariableMark + value;
    const QString address = addressFromValue(value, protocol);
    return address.isEmpty() ? value : address;
}

QString valueFromEntry(const QString &entry, int protocol, bool variables)
{
    if (variables)
        return entry.mid(1);
    QString host;
    int port = 0;
    if (!splitHostPort(entry, &host, &port))
        return entry;
    const QString scheme = host.contains(QLatin1String("://")) ? QString() : QLatin1String(kBareHostSchemes[protocol]);
    return scheme + host + QLatin1Char(' ') + QString::number(port);
}

bool isAddress(const QString &entry)
{
    QString host;
    int port = 0;
    return splitHostPort(entry, &host, &port);
}

QString serverFromProxies(const std::array<QString, kProtocolCount> &proxies, bool variables)
{
    ServerAddresses entries;
    for (int i = 0; i < kProtocolCount; ++i)
        entries[i] = entryFromValue(proxies[i], i, variables);
    if (variables && entries == ServerAddresses())
        entries[HttpServer] = kVariableMark;
    return serverListText(entries, !variables && isAddress(entries[HttpServer]));
}

bool entriesFromServer(const QString &server, std::array<QString, kProtocolCount> *entries)
{
    bool single = false;
    *entries = parseServerList(server, &single);
    return !single || isAddress((*entries)[HttpServer]);
}

// Environment variables stand behind the entries when every one of them names one.
bool namesVariables(const std::array<QString, kProtocolCount> &entries)
{
    bool any = false;
    for (const QString &entry : entries) {
        if (entry.isEmpty())
            continue;
        if (!entry.startsWith(kVariableMark))
            return false;
        any = true;
    }
    return any;
}

// Commas become semicolons and semicolons commas: either way round the text comes back
// as it was.
QString swapSeparators(QString list)
{
    for (QChar &c : list) {
        if (c == QLatin1Char(','))
            c = QLatin1Char(';');
        else if (c == QLatin1Char(';'))
            c = QLatin1Char(',');
    }
    return list;
}

QString bypassFromKeys(const ProxyKeys &keys)
{
    const QString bypass = swapSeparators(keys.noProxyFor);
    if (!keys.reversed)
        return bypass;
    const QString token = QLatin1String(kReversedToken);
    return bypass.isEmpty() ? token : token + QLatin1Char(';') + bypass;
}

void keysFromBypass(const QString &bypass, ProxyKeys *keys)
{
    const QString token = QLatin1String(kReversedToken);
    QString list = bypass;
    keys->reversed = list == token || list.startsWith(token + QLatin1Char(';'));
    if (keys->reversed)
        list = list.mid(token.size() + 1);
    keys->noProxyFor = swapSeparators(list);
}

QJsonObject snapshotFromKeys(const ProxyKeys &keys)
{
    const int type = effectiveType(keys.type);
    int flags = 1;
    if (type == ManualProxy || type == EnvironmentProxy)
        flags |= 2;
    else if (type == ScriptProxy)
        flags |= 4;
    else if (type == DiscoveredProxy)
        flags |= 8;
    return {{QStringLiteral("flags"), flags},
            {QStringLiteral("server"), serverFromProxies(keys.proxies, type == EnvironmentProxy)},
            {QStringLiteral("bypass"), bypassFromKeys(keys)},
            {QStringLiteral("pac"), keys.script}};
}

bool keysFromSnapshot(const QJsonObject &snapshot, ProxyKeys *keys)
{
    std::array<QString, kProtocolCount> entries;
    if (!entriesFromServer(snapshot.value(QStringLiteral("server")).toString(), &entries))
        return false;
    const int flags = snapshotFlags(snapshot.value(QStringLiteral("flags")));
    keys->script = snapshot.value(QStringLiteral("pac")).toString();
    const bool script = flags & 4;
    const bool discover = flags & 8;
    // A script URL wins over discovery; a script flag without a URL still selects the
    // script mode unless discovery is asked for, so that this state, too, reads back.
    if (script && (!keys->script.isEmpty() || !discover))
        keys->type = ScriptProxy;
    else if (discover)
        keys->type = DiscoveredProxy;
    else if (flags & 2)
        keys->type = namesVariables(entries) ? EnvironmentProxy : ManualProxy;
    else
        keys->type = NoProxy;
    const bool variables = keys->type == EnvironmentProxy;
    for (int i = 0; i < kProtocolCount; ++i)
        keys->proxies[i] = entries[i].isEmpty() ? QString() : valueFromEntry(entries[i], i, variables);
    keysFromBypass(snapshot.value(QStringLiteral("bypass")).toString(), keys);
    return true;
}

// Two values of a proxy key that any reader takes for the same proxy.
bool sameProxy(const QString &a, const QString &b, int protocol, bool variables)
{
    return entryFromValue(a, protocol, variables) == entryFromValue(b, protocol, variables);
}

// The first key of `stored` that writing `target` would change in meaning, as
// "kioslaverc [Proxy Settings] <key>"; empty when none would.
QString firstChangedKey(const ProxyKeys &stored, const ProxyKeys &target)
{
    const auto name = [](const char *key) {
        return QStringLiteral("%1 [%2] %3").arg(QLatin1String(kFileName), QLatin1String(kGroup), QLatin1String(key));
    };
    if (effectiveType(stored.type) != effectiveType(target.type))
        return name(kTypeKey);
    const bool variables = effectiveType(target.type) == EnvironmentProxy;
    for (int i = 0; i < kProtocolCount; ++i) {
        if (!sameProxy(stored.proxies[i], target.proxies[i], i, variables))
            return name(kProtocolKeys[i]);
    }
    if (stored.noProxyFor != target.noProxyFor)
        return name(kNoProxyKey);
    if (stored.script != target.script)
        return name(kScriptKey);
    if (stored.reversed != target.reversed)
        return name(kReversedKey);
    return QString();
}

// ---- the settings file -----------------------------------------------------------------

QString settingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
        + QLatin1String(kFileName);
}

// KConfig reads an unreadable file as an empty one, which would pass for "no proxy".
bool checkReadable(QString *cause)
{
    const QFileInfo file(settingsPath());
    if (file.exists() && (!file.isFile() || !file.isReadable())) {
        *cause = QStringLiteral("%1 cannot be read").arg(QLatin1String(kFileName));
        return false;
    }
    return true;
}

ProxyKeys readKeys(const KConfigGroup &group)
{
    ProxyKeys keys;
    keys.type = group.readEntry(kTypeKey, static_cast<int>(NoProxy));
    for (int i = 0; i < kProtocolCount; ++i)
        keys.proxies[i] = group.readEntry(kProtocolKeys[i], QString());
    keys.noProxyFor = group.readEntry(kNoProxyKey, QString());
    keys.script = group.readEntry(kScriptKey, QString());
    keys.reversed = group.readEntry(kReversedKey, false);
    return keys;
}

ProxyKeys readStoredKeys()
{
    const KConfig config(QLatin1String(kFileName), KConfig::NoGlobals);
    return readKeys(KConfigGroup(&config, kGroup));
}

// Brings one key to `target` unless it already means it; the default value removes the
// key, as KDE's own settings do, so that keys the user never set stay unset.
template <typename Value>
bool updateKey(KConfigGroup &group, const char *key, bool same, const Value &target, const Value &defaultValue,
               QString *cause)
{
    if (same)
        return true;
    if (group.isEntryImmutable(key)) {
        *cause = QStringLiteral("%1 [%2] %3 is locked").arg(QLatin1String(kFileName), QLatin1String(kGroup),
                                                           QLatin1String(key));
        return false;
    }
    if (target == defaultValue && !group.hasDefault(key))
        group.revertToDefault(key);
    else
        group.writeEntry(key, target);
    return true;
}

bool updateKeys(KConfigGroup &group, const ProxyKeys &current, const ProxyKeys &target, QString *cause)
{
    const bool variables = target.type == EnvironmentProxy;
    if (!updateKey(group, kTypeKey, effectiveType(current.type) == target.type, target.type,
                   static_cast<int>(NoProxy), cause))
        return false;
    for (int i = 0; i < kProtocolCount; ++i) {
        if (!updateKey(group, kProtocolKeys[i], sameProxy(current.proxies[i], target.proxies[i], i, variables),
                       target.proxies[i], QString(), cause))
            return false;
    }
    return updateKey(group, kNoProxyKey, current.noProxyFor == target.noProxyFor, target.noProxyFor, QString(), cause)
        && updateKey(group, kScriptKey, current.script == target.script, target.script, QString(), cause)
        && updateKey(group, kReversedKey, current.reversed == target.reversed, target.reversed, false, cause);
}

// Running KDE programs keep the settings they read at start until told otherwise. Without
// a session bus there is nobody to tell.
void tellRunningPrograms()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/KIO/Scheduler"),
                                                     QStringLiteral("org.kde.KIO.Scheduler"),
                                                     QStringLiteral("reparseSlaveConfiguration"));
    signal << QString();
    if (!bus.send(signal))
        return;
    // QtDBus sends from its own thread. A round trip to the bus makes sure the signal is
    // out before a short-lived process, such as the restore mode, exits.
    constexpr int kRoundTripTimeoutMs = 5000;
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                            QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
             QDBus::Block, kRoundTripTimeoutMs);
}

} // namespace

bool readKdeProxySettings(QJsonObject *snapshot, QString *unrestorable, QString *error)
{
    QString cause;
    if (!checkReadable(&cause))
        return failProxyOperation(error, "Cannot read system proxy", cause);
    const ProxyKeys current = readStoredKeys();
    const QJsonObject read = snapshotFromKeys(current);
    if (unrestorable) {
        ProxyKeys restored;
        *unrestorable = keysFromSnapshot(read, &restored) ? firstChangedKey(current, restored)
                                                          : QStringLiteral("%1 [%2]").arg(QLatin1String(kFileName),
                                                                                          QLatin1String(kGroup));
    }
    if (snapshot)
        *snapshot = read;
    return true;
}

bool writeKdeProxySettings(const QJsonObject &snapshot, QString *error)
{
    const char message[] = "Cannot write system proxy";
    QString cause;
    if (!checkReadable(&cause))
        return failProxyOperation(error, message, cause);
    ProxyKeys target;
    if (!keysFromSnapshot(snapshot, &target))
        return failProxyOperation(error, message, QStringLiteral("the proxy server list has no KDE equivalent"));

    KConfig config(QLatin1String(kFileName), KConfig::NoGlobals);
    KConfigGroup group(&config, kGroup);
    if (!updateKeys(group, readKeys(group), target, &cause)) {
        // KConfig saves pending changes when it goes away; half a change must not land.
        config.markAsClean();
        return failProxyOperation(error, message, cause);
    }
    if (!config.isDirty())
        return true;
    // KConfig merges the change into the file as it is on disk now and replaces it
    // atomically, so changes other programs made meanwhile survive.
    if (!config.sync()) {
        config.markAsClean();
        return failProxyOperation(error, message, QStringLiteral("%1 could not be saved").arg(QLatin1String(kFileName)));
    }
    if (!firstChangedKey(readStoredKeys(), target).isEmpty())
        return failProxyOperation(error, message, QStringLiteral("the settings store did not keep the change"));
    tellRunningPrograms();
    return true;
}
