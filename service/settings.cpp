#include "service/settings.h"

#include "log/eventlog.h"
#include "log/protectpath.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

namespace {

const QString kApplicationKeyKey = QStringLiteral("appKey");
const QString kSigningSecretKey = QStringLiteral("signSecret");

// Values shipped with this client; the service accepts them until a deployment
// configures others through the settings above.
const QString kDefaultApplicationKey = QStringLiteral("507946");
const QString kDefaultSigningSecret = QStringLiteral("mvbqtrewzpoiluyk7%&");

// The store holds the remembered login, so its folder is made owner-only before the
// first write creates the file in it.
void protectSettingsFolder(const QSettings &settings)
{
    const QString folder = QFileInfo(settings.fileName()).absolutePath();
    if (!QDir().mkpath(folder) || !protectPath(folder))
        logEvent(QStringLiteral("settings_folder_unprotected"), {{QStringLiteral("folder"), folder}});
}

QString stringOrDefault(const QString &key, const QString &fallback)
{
    const QString value = settingString(key);
    return value.isEmpty() ? fallback : value;
}

} // namespace

QSettings &applicationSettings()
{
    // Lives until exit: the store must outlive every window that writes to it.
    static QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Brallenvox"),
                              QStringLiteral("client6"));
    static const bool folderChecked = (protectSettingsFolder(settings), true);
    Q_UNUSED(folderChecked)
    return settings;
}

int settingInt(const QString &key)
{
    bool ok = false;
    const int value = applicationSettings().value(key).toInt(&ok);
    return ok ? value : 0;
}

QString settingString(const QString &key)
{
    // A value written by hand without quotes, such as checkBaseUrl=a,b, is read back by
    // the settings file as a list, which would otherwise convert to "": it is the text
    // the user wrote, so its items are joined again.
    const QVariant value = applicationSettings().value(key);
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

void setSettingInt(const QString &key, int value)
{
    QSettings &settings = applicationSettings();
    settings.setValue(key, value);
    settings.sync();
}

void setSettingString(const QString &key, const QString &value)
{
    QSettings &settings = applicationSettings();
    settings.setValue(key, value);
    settings.sync();
}

QString apiApplicationKey()
{
    return stringOrDefault(kApplicationKeyKey, kDefaultApplicationKey);
}

QString apiSigningSecret()
{
    const QString secret = stringOrDefault(kSigningSecretKey, kDefaultSigningSecret);
    addSensitiveValue(secret);
    return secret;
}
