/*
 * Points this process's XDG directories and GSettings backend at a private home, then reads and
 * writes the GNOME proxy schemas through GIO and KDE's kioslaverc through KConfig.
 * isolateProxySettings has to run before any GSettings call, so that GLib picks up the keyfile
 * backend and the new config directory. proxySettingsEnvironment gives child processes the same
 * view, so the `gsettings` run by listProxySettings sees what setProxyKey wrote. Every write ends
 * with g_settings_sync, so another process reading the keyfile sees it at once. storedProxyKeys
 * reads the keyfile text directly and lists only the keys that were written, not schema defaults.
 */
#include <gio/gio.h>

#include "proxy/proxysettingsfixture.h"

#include <KConfig>
#include <KConfigGroup>

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// The root schema and its four child schemas, which resetProxySettings walks in turn.
const char *const kSchemas[] = {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                                "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp",
                                "org.gnome.system.proxy.socks"};

// Turns the short names setProxyKey takes into a full schema id: "" gives "org.gnome.system.proxy"
// and "http" gives "org.gnome.system.proxy.http".
QByteArray schemaId(const char *schema)
{
    QByteArray id("org.gnome.system.proxy");
    if (*schema)
        id += QByteArray(".") + schema;
    return id;
}

// Recurses into child groups and carries each parent's bracketed name as the prefix, so entry k=v
// in group "inner" below "Proxy Settings" becomes "[Proxy Settings][inner] k=v".
void listGroup(const KConfigGroup &group, const QString &prefix, QStringList *lines)
{
    const QString name = prefix + QLatin1Char('[') + group.name() + QLatin1Char(']');
    const QMap<QString, QString> entries = group.entryMap();
    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry)
        lines->append(name + QLatin1Char(' ') + entry.key() + QLatin1Char('=') + entry.value());
    for (const QString &child : group.groupList())
        listGroup(group.group(child), name, lines);
}

} // namespace

bool isolateProxySettings(const QString &home)
{
    const QProcessEnvironment environment = proxySettingsEnvironment(home);
    // Every variable of the prepared environment is written into this process, unchanged ones
    // included, so GLib reads the new paths on first use.
    for (const QString &name : environment.keys())
        qputenv(name.toLocal8Bit().constData(), environment.value(name).toLocal8Bit());
    // GLib caches the user config directory the first time it is asked, so a mismatch here means
    // something asked earlier and settings would still land in the old directory.
    return QString::fromLocal8Bit(g_get_user_config_dir()) == home + QStringLiteral("/config");
}

QProcessEnvironment proxySettingsEnvironment(const QString &home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The directories are created up front so that the keyfile backend and KConfig can write below
    // them.
    for (const char *name : {"config", "data", "cache"})
        QDir().mkpath(home + QLatin1Char('/') + QLatin1String(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
    return environment;
}

void resetProxySettings()
{
    for (const char *id : kSchemas) {
        GSettings *settings = g_settings_new(id);
        GSettingsSchema *schema = nullptr;
        // The schema is read from the settings object, so every key it defines is reset without
        // being named here.
        g_object_get(settings, "settings-schema", &schema, nullptr);
        gchar **keys = g_settings_schema_list_keys(schema);
        for (gchar **key = keys; *key; ++key)
            g_settings_reset(settings, *key);
        g_strfreev(keys);
        g_settings_schema_unref(schema);
        g_object_unref(settings);
    }
    // Flushes the resets so that a `gsettings` child started right after sees the defaults.
    g_settings_sync();
}

bool setProxyKey(const char *schema, const char *key, const char *value)
{
    // Parsed without a type hint, so ambiguous text must carry its own type, as "@as []" does;
    // text that does not parse returns false before any settings object is made.
    GVariant *variant = g_variant_parse(nullptr, value, nullptr, nullptr, nullptr);
    if (!variant)
        return false;
    GSettings *settings = g_settings_new(schemaId(schema).constData());
    // The parsed value is not floating, so the store takes its own reference.
    const bool written = g_settings_set_value(settings, key, variant);
    g_variant_unref(variant);
    g_object_unref(settings);
    g_settings_sync();
    return written;
}

QStringList listProxySettings(const QProcessEnvironment &environment)
{
    QProcess gsettings;
    gsettings.setProcessEnvironment(environment);
    gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("list-recursively"), QStringLiteral("org.gnome.system.proxy")});
    // A timeout or a nonzero exit yields one line starting "gsettings failed: " with stderr, so a
    // comparison with expected settings fails and shows why.
    if (!gsettings.waitForFinished(30000) || gsettings.exitCode() != 0)
        return {QStringLiteral("gsettings failed: ") + QString::fromLocal8Bit(gsettings.readAllStandardError())};
    QStringList lines = QString::fromUtf8(gsettings.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Sorted so that comparisons do not depend on the order gsettings prints in.
    lines.sort();
    return lines;
}

QStringList storedProxyKeys(const QString &home)
{
    QFile keyfile(home + QStringLiteral("/config/glib-2.0/settings/keyfile"));
    QStringList keys;
    // With no keyfile, as when nothing was ever stored, the list is empty.
    if (!keyfile.open(QIODevice::ReadOnly))
        return keys;
    QString group;
    for (const QByteArray &raw : keyfile.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // A header "[system/proxy/http]" sets group "system/proxy/http"; a line "host='x'" below
        // it yields "system/proxy/http/host", and groups outside system/proxy are skipped.
        if (line.startsWith(QLatin1Char('[')))
            group = line.mid(1, line.size() - 2);
        else if (line.contains(QLatin1Char('=')) && group.startsWith(QStringLiteral("system/proxy")))
            keys.append(group + QLatin1Char('/') + line.section(QLatin1Char('='), 0, 0));
    }
    keys.sort();
    return keys;
}

void useKdeProxySettings(bool kde)
{
    // Only this process's variable changes; environments built by proxySettingsEnvironment still
    // say GNOME.
    qputenv("XDG_CURRENT_DESKTOP", kde ? "KDE" : "GNOME");
}

QString kioslavercPath(const QString &home)
{
    return home + QStringLiteral("/config/kioslaverc");
}

bool setKioslaveKey(const QString &home, const char *group, const char *key, const char *value)
{
    KConfig config(kioslavercPath(home), KConfig::SimpleConfig);
    // SimpleConfig reads and writes only this one file, with no global or system files merged in.
    KConfigGroup(&config, *group ? group : "Proxy Settings").writeEntry(key, QString::fromUtf8(value));
    // false when the file could not be written.
    return config.sync();
}

QStringList listKioslaveSettings(const QString &home)
{
    const KConfig config(kioslavercPath(home), KConfig::SimpleConfig);
    QStringList lines;
    // Only top-level groups are listed here; listGroup reaches the nested ones.
    for (const QString &group : config.groupList())
        listGroup(config.group(group), QString(), &lines);
    lines.sort();
    return lines;
}
