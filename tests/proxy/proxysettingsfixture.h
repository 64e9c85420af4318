#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Helpers for tests that run against the real GSettings store (keyfile backend) in a
// private temporary home, never the user's own settings.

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
