#pragma once

#include <QDir>
#include <QFile>
#include <QString>

// Points the settings store, the data directory and GSettings at a private directory
// of this test process. Call before anything reads settings.
inline void useIsolatedHome(const QString &root)
{
    QDir().mkpath(root + QStringLiteral("/config"));
    QDir().mkpath(root + QStringLiteral("/data"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
    qputenv("GSETTINGS_BACKEND", "keyfile");
}
