#include "service/apiformat.h"
#include "service/session.h"
#include "service/settings.h"

#include "log/eventlog.h"
#include "support/testenvironment.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class SettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void missingKeysReadAsDefaults();
    void valuesSurviveARestart();
    void storeFolderIsOwnerOnly();
    void rememberedPasswordIsBase64OfUtf8();
    void signatureMatchesTheShippedKeyAndSecret();
    void signatureFollowsConfiguredKeyAndSecret();

private:
    QString storeFile() const;
    QTemporaryDir m_home;
};

void SettingsTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
}

QString SettingsTest::storeFile() const
{
    return m_home.path() + QStringLiteral("/config/Brallenvox/client6.conf");
}

void SettingsTest::missingKeysReadAsDefaults()
{
    QCOMPARE(settingInt(QStringLiteral("lastNodeId")), 0);
    QCOMPARE(settingString(QStringLiteral("userName")), QString());
    setSettingString(QStringLiteral("notANumber"), QStringLiteral("abc"));
    QCOMPARE(settingInt(QStringLiteral("notANumber")), 0);
}

void SettingsTest::valuesSurviveARestart()
{
    setSettingInt(QStringLiteral("lastNodeId"), 42);
    setSettingString(QStringLiteral("lastPaymentMethod"), QStringLiteral("卡/card"));
    QCOMPARE(settingInt(QStringLiteral("lastNodeId")), 42);

    // Written at once: a second reader of the same file, as a new process would be, sees them.
    QVERIFY(QFileInfo::exists(storeFile()));
    QSettings reader(storeFile(), QSettings::IniFormat);
    QCOMPARE(reader.value(QStringLiteral("lastNodeId")).toInt(), 42);
    QCOMPARE(reader.value(QStringLiteral("lastPaymentMethod")).toString(), QStringLiteral("卡/card"));
}

void SettingsTest::storeFolderIsOwnerOnly()
{
    setSettingInt(QStringLiteral("remember_password"), 1);
    const QFileInfo folder(QFileInfo(storeFile()).absolutePath());
    QVERIFY(folder.isDir());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(folder.permissions() & others, QFile::Permissions());
}

void SettingsTest::rememberedPasswordIsBase64OfUtf8()
{
    const QString password = QStringLiteral("pässwort 密码");
    setSettingString(QStringLiteral("UA"), toBase64Text(password));
    QCOMPARE(settingString(QStringLiteral("UA")), QString::fromLatin1(password.toUtf8().toBase64()));
    QCOMPARE(fromBase64Text(settingString(QStringLiteral("UA"))), password);
}

void SettingsTest::signatureMatchesTheShippedKeyAndSecret()
{
    QCOMPARE(apiApplicationKey(), QStringLiteral("507946"));
    // MD5 of "507946" + "1700000000" + the shipped secret, computed outside the client.
    QCOMPARE(requestSignature(1700000000), QByteArrayLiteral("9a67b852cd9fc0295b206b3a65570eb3"));
    // The secret never reaches the log.
    QVERIFY(!redactText(apiSigningSecret()).contains(apiSigningSecret()));
}

void SettingsTest::signatureFollowsConfiguredKeyAndSecret()
{
    setSettingString(QStringLiteral("appKey"), QStringLiteral("111111"));
    setSettingString(QStringLiteral("signSecret"), QStringLiteral("other-secret"));
    const QByteArray expected =
        QCryptographicHash::hash("1111111700000000other-secret", QCryptographicHash::Md5).toHex();
    QCOMPARE(requestSignature(1700000000), expected);

    // An emptied setting falls back to the shipped value.
    setSettingString(QStringLiteral("appKey"), QString());
    setSettingString(QStringLiteral("signSecret"), QString());
    QCOMPARE(requestSignature(1700000000), QByteArrayLiteral("9a67b852cd9fc0295b206b3a65570eb3"));
}

QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
