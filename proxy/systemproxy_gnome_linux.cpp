// GIO comes before any Qt header: its structures use the word "signals",
// which Qt defines as a macro.
#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include "proxy/proxyserverlist.h"
#include "proxy/systemproxystores_linux.h"

#include <QByteArray>
#include <QJsonValue>
#include <QStringList>

#include <array>
#include <memory>
#include <vector>

// The snapshot lives in GNOME's proxy settings (schema "org.gnome.system.proxy"), which
// GLib programs, GNOME applications and most browsers on a GNOME desktop follow.
//
// Reading:
//   flags  1, plus 2 for mode "manual", plus 4 for "auto" with a URL, plus 8 for "auto"
//          without one (GNOME then discovers the script itself).
//   pac    "autoconfig-url" in every mode, so a URL that is not in use survives a restore.
//   server "host:port" when http and https are the same set proxy and ftp and socks are
//          untouched; otherwise "proto=host:port" joined with ";" for every protocol whose
//          host or port differs from its default (proxyserverlist.h).
//   bypass "ignore-hosts" joined with ";"; the default run localhost, 127.0.0.0/8, ::1
//          reads as "<local>".
// Writing is the inverse. A key whose new value is its default is reset rather than
// written, so keys the user never set stay unset, and keys that already hold the new
// value are not touched at all. Authentication keys and "use-same-proxy" are never touched.
//
// A write counts only when the store holds the new values after syncing: several setups
// accept a write, report success and drop it (dconf without a session bus, the in-memory
// backend, GLib's keyfile fallback when the dconf module is missing).

namespace {

const char kSchemaId[] = "org.gnome.system.proxy";
const char kLocalToken[] = "<local>";
// The child schemas, in the order of the snapshot's server list.
constexpr int kProtocolCount = kServerProtocolCount;
const std::array<const char *, kProtocolCount> kProtocols = {"http", "https", "ftp", "socks"};

// Drops one reference; unique_ptr never calls it for a null pointer.
template <auto Unref>
struct Release
{
    template <typename T>
    void operator()(T *object) const
    {
        Unref(object);
    }
};
using SettingsPtr = std::unique_ptr<GSettings, Release<g_object_unref>>;
using BackendPtr = std::unique_ptr<GSettingsBackend, Release<g_object_unref>>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, Release<g_settings_schema_unref>>;
using VariantPtr = std::unique_ptr<GVariant, Release<g_variant_unref>>;

struct Endpoint
{
    QString host;
    int port = 0;

    bool isSet() const { return !host.isEmpty() && port != 0; }
    QString text() const { return host + QLatin1Char(':') + QString::number(port); }
    bool operator==(const Endpoint &other) const { return host == other.host && port == other.port; }
    bool operator!=(const Endpoint &other) const { return !(*this == other); }
};

// The keys of the schema that the snapshot covers.
struct ProxyKeys
{
    QString mode;
    QString autoconfigUrl;
    QStringList ignoreHosts;
    std::array<Endpoint, kProtocolCount> protocols;

    bool operator==(const ProxyKeys &other) const
    {
        return mode == other.mode && autoconfigUrl == other.autoconfigUrl && ignoreHosts == other.ignoreHosts
            && protocols == other.protocols;
    }
    bool operator!=(const ProxyKeys &other) const { return !(*this == other); }
};

const QStringList &localHosts()
{
    static const QStringList hosts = {QStringLiteral("localhost"), QStringLiteral("127.0.0.0/8"),
                                      QStringLiteral("::1")};
    return hosts;
}

// ---- mapping between keys and snapshot -------------------------------------------------

QString bypassFromHosts(const QStringList &hosts)
{
    const QStringList &local = localHosts();
    QStringList entries;
    for (int i = 0; i < hosts.size();) {
        if (hosts.mid(i, local.size()) == local) {
            entries.append(QString::fromLatin1(kLocalToken));
            i += local.size();
        } else {
            entries.append(hosts.at(i));
            ++i;
        }
    }
    return entries.join(QLatin1Char(';'));
}

QStringList hostsFromBypass(const QString &bypass)
{
    QStringList hosts;
    if (bypass.isEmpty())
        return hosts;
    for (const QString &entry : bypass.split(QLatin1Char(';'))) {
        if (entry == QLatin1String(kLocalToken))
            hosts.append(localHosts());
        else
            hosts.append(entry);
    }
    return hosts;
}

QString serverFromProtocols(const ProxyKeys &current, const ProxyKeys &defaults)
{
    ServerAddresses addresses;
    for (int i = 0; i < kProtocolCount; ++i) {
        if (current.protocols[i] != defaults.protocols[i])
            addresses[i] = current.protocols[i].text();
    }
    return serverListText(addresses, current.protocols[HttpServer].isSet());
}

// False when an address is no "host:port"; its protocol then holds no value the store
// could take (port -1), so that it differs from whatever the store holds.
bool protocolsFromServer(const QString &server, const ProxyKeys &defaults,
                         std::array<Endpoint, kProtocolCount> *protocols)
{
    *protocols = defaults.protocols;
    const ServerAddresses addresses = parseServerList(server);
    bool valid = true;
    for (int i = 0; i < kProtocolCount; ++i) {
        if (addresses[i].isEmpty())
            continue;
        Endpoint &endpoint = (*protocols)[i];
        if (!splitHostPort(addresses[i], &endpoint.host, &endpoint.port)) {
            endpoint = Endpoint{QString(), -1};
            valid = false;
        }
    }
    return valid;
}

QJsonObject snapshotFromKeys(const ProxyKeys &current, const ProxyKeys &defaults)
{
    int flags = 1;
    if (current.mode == QLatin1String("manual"))
        flags |= 2;
    else if (current.mode == QLatin1String("auto"))
        flags |= current.autoconfigUrl.isEmpty() ? 8 : 4;
    return {{QStringLiteral("flags"), flags},
            {QStringLiteral("server"), serverFromProtocols(current, defaults)},
            {QStringLiteral("bypass"), bypassFromHosts(current.ignoreHosts)},
            {QStringLiteral("pac"), current.autoconfigUrl}};
}

bool keysFromSnapshot(const QJsonObject &snapshot, const ProxyKeys &defaults, ProxyKeys *keys)
{
    const int flags = snapshotFlags(snapshot.value(QStringLiteral("flags")));
    const QString pac = snapshot.value(QStringLiteral("pac")).toString();
    const bool scriptUrl = (flags & 4) && !pac.isEmpty();
    const bool autoDetect = flags & 8;
    if (scriptUrl || autoDetect)
        keys->mode = QStringLiteral("auto");
    else if (flags & 2)
        keys->mode = QStringLiteral("manual");
    else
        keys->mode = QStringLiteral("none");
    // In "auto" mode an empty URL is what asks GNOME to discover the script.
    keys->autoconfigUrl = autoDetect && !scriptUrl ? QString() : pac;
    keys->ignoreHosts = hostsFromBypass(snapshot.value(QStringLiteral("bypass")).toString());
    return protocolsFromServer(snapshot.value(QStringLiteral("server")).toString(), defaults, &keys->protocols);
}

// The first key of `stored` that `target` would change, as "<schema> <key>"; empty when
// none would.
QString firstChangedKey(const ProxyKeys &stored, const ProxyKeys &target)
{
    const QString root = QLatin1String(kSchemaId) + QLatin1Char(' ');
    if (stored.mode != target.mode)
        return root + QStringLiteral("mode");
    if (stored.autoconfigUrl != target.autoconfigUrl)
        return root + QStringLiteral("autoconfig-url");
    if (stored.ignoreHosts != target.ignoreHosts)
        return root + QStringLiteral("ignore-hosts");
    for (int i = 0; i < kProtocolCount; ++i) {
        const QString child = QLatin1String(kSchemaId) + QLatin1Char('.') + QLatin1String(kProtocols[i]) + QLatin1Char(' ');
        if (stored.protocols[i].host != target.protocols[i].host)
            return child + QStringLiteral("host");
        if (stored.protocols[i].port != target.protocols[i].port)
            return child + QStringLiteral("port");
    }
    return QString();
}

// ---- the settings store ----------------------------------------------------------------

VariantPtr keyValue(GSettings *settings, const char *key, bool defaults)
{
    return VariantPtr(defaults ? g_settings_get_default_value(settings, key) : g_settings_get_value(settings, key));
}

QString stringKey(GSettings *settings, const char *key, bool defaults)
{
    const VariantPtr value = keyValue(settings, key, defaults);
    return QString::fromUtf8(g_variant_get_string(value.get(), nullptr));
}

int intKey(GSettings *settings, const char *key, bool defaults)
{
    return g_variant_get_int32(keyValue(settings, key, defaults).get());
}

QStringList stringListKey(GSettings *settings, const char *key, bool defaults)
{
    const VariantPtr value = keyValue(settings, key, defaults);
    QStringList list;
    gsize count = 0;
    const gchar **strings = g_variant_get_strv(value.get(), &count);
    for (gsize i = 0; i < count; ++i)
        list.append(QString::fromUtf8(strings[i]));
    g_free(strings);
    return list;
}

std::array<SettingsPtr, kProtocolCount> protocolSettings(GSettings *root)
{
    std::array<SettingsPtr, kProtocolCount> children;
    for (int i = 0; i < kProtocolCount; ++i)
        children[i].reset(g_settings_get_child(root, kProtocols[i]));
    return children;
}

ProxyKeys readKeys(GSettings *root, bool defaults)
{
    ProxyKeys keys;
    keys.mode = stringKey(root, "mode", defaults);
    keys.autoconfigUrl = stringKey(root, "autoconfig-url", defaults);
    keys.ignoreHosts = stringListKey(root, "ignore-hosts", defaults);
    const auto children = protocolSettings(root);
    for (int i = 0; i < kProtocolCount; ++i) {
        keys.protocols[i].host = stringKey(children[i].get(), "host", defaults);
        keys.protocols[i].port = intKey(children[i].get(), "port", defaults);
    }
    return keys;
}

// Refuses backends that would accept a change the desktop never sees.
bool checkBackend(GSettingsBackend *backend, QString *cause)
{
    const QByteArray type = G_OBJECT_TYPE_NAME(backend);
    if (type == "GMemorySettingsBackend") {
        *cause = QStringLiteral("GSettings uses the in-memory backend, which keeps no changes");
        return false;
    }
    if (type == "GNullSettingsBackend") {
        *cause = QStringLiteral("GSettings uses the null backend, which stores nothing");
        return false;
    }
    if (type == "GKeyfileSettingsBackend" && qgetenv("GSETTINGS_BACKEND") != "keyfile") {
        *cause = QStringLiteral("GSettings fell back to its keyfile backend, which the desktop does not read;"
                                " the dconf GSettings backend is missing");
        return false;
    }
    return true;
}

bool hasSchemaKeys(GSettingsSchemaSource *source, const char *id, std::initializer_list<const char *> keys)
{
    const SchemaPtr schema(g_settings_schema_source_lookup(source, id, TRUE));
    if (!schema)
        return false;
    for (const char *key : keys) {
        if (!g_settings_schema_has_key(schema.get(), key))
            return false;
    }
    return true;
}

// GLib aborts the process on a missing schema or key, so both are checked up front.
bool checkSchema(QString *cause)
{
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    bool complete = source && hasSchemaKeys(source, kSchemaId, {"mode", "autoconfig-url", "ignore-hosts"});
    for (int i = 0; complete && i < kProtocolCount; ++i) {
        const QByteArray child = QByteArray(kSchemaId) + '.' + kProtocols[i];
        complete = hasSchemaKeys(source, child.constData(), {"host", "port"});
    }
    if (!complete)
        *cause = QStringLiteral("GSettings schema %1 is not installed").arg(QLatin1String(kSchemaId));
    return complete;
}

SettingsPtr openSettings(GSettingsBackend *backend)
{
    const SchemaPtr schema(g_settings_schema_source_lookup(g_settings_schema_source_get_default(), kSchemaId, TRUE));
    return SettingsPtr(g_settings_new_full(schema.get(), backend, nullptr));
}

// The default backend, when it is one whose changes reach the desktop.
BackendPtr usableBackend(QString *cause)
{
    if (!checkSchema(cause))
        return nullptr;
    BackendPtr backend(g_settings_backend_get_default());
    if (!checkBackend(backend.get(), cause))
        return nullptr;
    return backend;
}

// What a fresh reader sees. The keyfile backend answers reads from its own memory even
// when saving the file failed, so for it a second instance loads the file anew.
BackendPtr verificationBackend(GSettingsBackend *backend)
{
    if (qstrcmp(G_OBJECT_TYPE_NAME(backend), "GKeyfileSettingsBackend") != 0
        || !g_object_class_find_property(G_OBJECT_GET_CLASS(backend), "filename"))
        return BackendPtr(G_SETTINGS_BACKEND(g_object_ref(backend)));
    gchar *filename = nullptr;
    g_object_get(backend, "filename", &filename, nullptr);
    BackendPtr fresh(g_keyfile_settings_backend_new(filename, "/", nullptr));
    g_free(filename);
    return fresh;
}

QString keyName(GSettings *settings, const char *key)
{
    gchar *schema = nullptr;
    g_object_get(settings, "schema-id", &schema, nullptr);
    const QString name = QString::fromUtf8(schema) + QLatin1Char(' ') + QLatin1String(key);
    g_free(schema);
    return name;
}

// Brings one key to `target`: nothing when it holds it already, a reset when `target`
// is the default, a write otherwise.
template <typename Value, typename Setter>
bool updateKey(GSettings *settings, const char *key, const Value &current, const Value &target,
               const Value &defaultValue, Setter set, QString *cause)
{
    if (current == target)
        return true;
    if (!g_settings_is_writable(settings, key)) {
        *cause = QStringLiteral("%1 is not writable").arg(keyName(settings, key));
        return false;
    }
    if (target == defaultValue) {
        g_settings_reset(settings, key);
        return true;
    }
    if (!set(settings, key, target)) {
        *cause = QStringLiteral("%1 rejected the value").arg(keyName(settings, key));
        return false;
    }
    return true;
}

bool setString(GSettings *settings, const char *key, const QString &value)
{
    return g_settings_set_string(settings, key, value.toUtf8().constData());
}

bool setInt(GSettings *settings, const char *key, const int &value)
{
    return g_settings_set_int(settings, key, value);
}

bool setStringList(GSettings *settings, const char *key, const QStringList &value)
{
    std::vector<QByteArray> encoded;
    std::vector<const gchar *> strings;
    encoded.reserve(value.size());
    for (const QString &entry : value) {
        encoded.push_back(entry.toUtf8());
        strings.push_back(encoded.back().constData());
    }
    strings.push_back(nullptr);
    return g_settings_set_strv(settings, key, strings.data());
}

bool updateKeys(GSettings *root, const ProxyKeys &current, const ProxyKeys &target, const ProxyKeys &defaults,
                QString *cause)
{
    if (!updateKey(root, "mode", current.mode, target.mode, defaults.mode, setString, cause)
        || !updateKey(root, "autoconfig-url", current.autoconfigUrl, target.autoconfigUrl, defaults.autoconfigUrl,
                      setString, cause)
        || !updateKey(root, "ignore-hosts", current.ignoreHosts, target.ignoreHosts, defaults.ignoreHosts,
                      setStringList, cause))
        return false;
    const auto children = protocolSettings(root);
    for (int i = 0; i < kProtocolCount; ++i) {
        const Endpoint &from = current.protocols[i];
        const Endpoint &to = target.protocols[i];
        const Endpoint &initial = defaults.protocols[i];
        if (!updateKey(children[i].get(), "host", from.host, to.host, initial.host, setString, cause)
            || !updateKey(children[i].get(), "port", from.port, to.port, initial.port, setInt, cause))
            return false;
    }
    return true;
}

} // namespace

bool readGnomeProxySettings(QJsonObject *snapshot, QString *unrestorable, QString *error)
{
    QString cause;
    const BackendPtr backend = usableBackend(&cause);
    if (!backend)
        return failProxyOperation(error, "Cannot read system proxy", cause);
    const SettingsPtr settings = openSettings(backend.get());
    const ProxyKeys current = readKeys(settings.get(), false);
    const ProxyKeys defaults = readKeys(settings.get(), true);
    const QJsonObject read = snapshotFromKeys(current, defaults);
    if (unrestorable) {
        ProxyKeys restored;
        keysFromSnapshot(read, defaults, &restored);
        *unrestorable = firstChangedKey(current, restored);
    }
    if (snapshot)
        *snapshot = read;
    return true;
}

bool gnomeProxySettingsExist()
{
    QString cause;
    return checkSchema(&cause);
}

bool writeGnomeProxySettings(const QJsonObject &snapshot, QString *error)
{
    const char message[] = "Cannot write system proxy";
    QString cause;
    const BackendPtr backend = usableBackend(&cause);
    if (!backend)
        return failProxyOperation(error, message, cause);

    const SettingsPtr settings = openSettings(backend.get());
    const ProxyKeys defaults = readKeys(settings.get(), true);
    const ProxyKeys current = readKeys(settings.get(), false);
    ProxyKeys target;
    if (!keysFromSnapshot(snapshot, defaults, &target))
        return failProxyOperation(error, message, QStringLiteral("the proxy server list has no GNOME equivalent"));

    // One batch, so that programs watching the settings never see half a change.
    g_settings_delay(settings.get());
    if (!updateKeys(settings.get(), current, target, defaults, &cause)) {
        g_settings_revert(settings.get());
        return failProxyOperation(error, message, cause);
    }
    g_settings_apply(settings.get());
    g_settings_sync();

    const BackendPtr verifier = verificationBackend(backend.get());
    const SettingsPtr stored = openSettings(verifier.get());
    if (readKeys(stored.get(), false) != target)
        return failProxyOperation(error, message, QStringLiteral("the settings store did not keep the change"));
    return true;
}
