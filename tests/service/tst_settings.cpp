#include "service/apiformat.h"
#include "service/session.h"
#include "service/settings.h"
#include "service/sitelist.h"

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
    void siteListAsWrittenInTheFile_data();
    void siteListAsWrittenInTheFile();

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

// The password as older installations kept it in the settings file, which the login window
// still reads once; the tests write it there with toBase64Text().
void SettingsTest::rememberedPasswordIsBase64OfUtf8()
{
    const QString password = QStringLiteral("pässwort 密码");
    const QString stored = QStringLiteral("cMOkc3N3b3J0IOWvhueggQ==");
    setSettingString(QStringLiteral("UA"), stored);
    QCOMPARE(fromBase64Text(settingString(QStringLiteral("UA"))), password);
    QCOMPARE(toBase64Text(password), stored);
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

// The site list as a user may write it into the settings file by hand: without quotes
// the file format reads a comma-separated value as a list, which is still the list the
// user meant, not a reason to fall back to the built-in site.
void SettingsTest::siteListAsWrittenInTheFile_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QStringList>("sites");

    const QString a = QStringLiteral("http://a.example");
    const QString b = QStringLiteral("https://b.example:8443");
    QTest::newRow("quoted") << QByteArray(R"(checkBaseUrl="http://a.example,https://b.example:8443")") << QStringList{a, b};
    QTest::newRow("unquoted") << QByteArray("checkBaseUrl=http://a.example,https://b.example:8443") << QStringList{a, b};
    QTest::newRow("unquoted, empty middle entry")
        << QByteArray("checkBaseUrl=http://a.example,,https://b.example:8443") << QStringList{a, QString(), b};
    QTest::newRow("unquoted, three sites")
        << QByteArray("checkBaseUrl=http://a.example,https://b.example:8443,http://c.example")
        << QStringList{a, b, QStringLiteral("http://c.example")};
    QTest::newRow("single site") << QByteArray("checkBaseUrl=http://a.example") << QStringList{a};
    QTest::newRow("empty") << QByteArray("checkBaseUrl=") << QStringList{QString::fromLatin1(kBuiltInWebsiteUrl)};
    QTest::newRow("missing") << QByteArray("other=1") << QStringList{QString::fromLatin1(kBuiltInWebsiteUrl)};
}

void SettingsTest::siteListAsWrittenInTheFile()
{
    QFETCH(QByteArray, line);
    QFETCH(QStringList, sites);
    setSettingInt(QStringLiteral("lastNodeId"), 1); // the store and its file exist
    QFile file(storeFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The row's name keeps files of equal length apart for the store's change check.
    file.write("[General]\n" + line + "\nrow=" + QByteArray(QTest::currentDataTag()).replace(' ', '_') + "\n");
    file.close();
    applicationSettings().sync();

    QCOMPARE(loadSiteList(), sites);
    // Stored again by the program, it reads back the same.
    storeSiteList(loadSiteList());
    QCOMPARE(loadSiteList(), sites);
}

QTEST_GUILESS_MAIN(SettingsTest)
#include "tst_settings.moc"
