#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Helpers for tests that run against the real settings stores in a private temporary
// home, never the user's own settings: GSettings (keyfile backend) and KDE's kioslaverc.

// Points this process's GLib and Qt at `home`: XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_CACHE_HOME below it, GSETTINGS_BACKEND=keyfile, XDG_CURRENT_DESKTOP=GNOME. Must run
// before anything in the process touches GSettings; false when GLib already cached
// other directories.
bool isolateProxySettings(const QString &home);

// The environment a child process needs to share the settings of `home`.
QProcessEnvironment proxySettingsEnvironment(const QString &home);

// Resets every key of org.gnome.system.proxy and its child schemas in this process.
void resetProxySettings();

// Sets one key in this process; `value` is GVariant text such as "'manual'", "3128",
// "['a', 'b']" or "@as []". `schema` is "" for the root schema or "http", "https",
// "ftp", "socks".
bool setProxyKey(const char *schema, const char *key, const char *value);

// `gsettings list-recursively org.gnome.system.proxy`, sorted, run in `environment`.
QStringList listProxySettings(const QProcessEnvironment &environment);

// "group/key" for every proxy key stored in the keyfile below `home`.
QStringList storedProxyKeys(const QString &home);

// ---- KDE's kioslaverc ------------------------------------------------------------------

// Makes readSystemProxy() and writeSystemProxy() in this process use KDE's store (true)
// or GNOME's (false), as XDG_CURRENT_DESKTOP does on a desktop.
void useKdeProxySettings(bool kde);

// kioslaverc below `home`, where KDE programs sharing the environment of `home` look.
QString kioslavercPath(const QString &home);

// Sets one entry of kioslaverc below `home` as KDE's own tools do; `group` "" stands for
// "Proxy Settings".
bool setKioslaveKey(const QString &home, const char *group, const char *key, const char *value);

// Every entry of kioslaverc below `home` as "[group] key=value", nested groups as
// "[outer][inner]", sorted: what KDE programs read, whatever the file's layout.
QStringList listKioslaveSettings(const QString &home);
