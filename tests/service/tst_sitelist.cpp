// The two readings of the stored site list: gateway discovery fetches every entry as
// written, the update check forgives a hand-edited setting and always leaves room for
// the built-in site.
#include "service/settings.h"
#include "service/sitelist.h"

#include "support/testenvironment.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kPath = QStringLiteral("/7kglwio6/v6.html");
const QString kBuiltIn = QString::fromLatin1(kBuiltInWebsiteUrl);

} // namespace

class SiteListTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateUserDirectories(m_home.path());
    }
    void entryUrls_data();
    void entryUrls();

private:
    QTemporaryDir m_home;
};

void SiteListTest::entryUrls_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("discovery");
    QTest::addColumn<QStringList>("updateCheck");

    QTest::newRow("nothing stored") << QString() << QStringList{kBuiltIn + kPath} << QStringList{kBuiltIn + kPath};
    QTest::newRow("slashes, spaces and an empty entry")
        << QStringLiteral("http://a.example/, http://b.example ,,http://c.example")
        << QStringList{"http://a.example//7kglwio6/v6.html", " http://b.example /7kglwio6/v6.html", kPath,
                       "http://c.example/7kglwio6/v6.html"}
        << QStringList{"http://a.example/7kglwio6/v6.html", "http://b.example/7kglwio6/v6.html", kBuiltIn + kPath};
    QTest::newRow("blank entries count as sites for the update check")
        << QStringLiteral(" ,http://a.example,http://b.example")
        << QStringList{" /7kglwio6/v6.html", "http://a.example/7kglwio6/v6.html", "http://b.example/7kglwio6/v6.html"}
        << QStringList{kPath, "http://a.example/7kglwio6/v6.html", kBuiltIn + kPath};
    QTest::newRow("doubled and lone slashes")
        << QStringLiteral("http://a.example//,/")
        << QStringList{"http://a.example///7kglwio6/v6.html", "//7kglwio6/v6.html"}
        << QStringList{"http://a.example//7kglwio6/v6.html", kPath, kBuiltIn + kPath};
    QTest::newRow("repeated sites")
        << kBuiltIn + QStringLiteral(",") + kBuiltIn + QStringLiteral(",http://a.example")
        << QStringList{kBuiltIn + kPath, kBuiltIn + kPath, "http://a.example/7kglwio6/v6.html"}
        << QStringList{kBuiltIn + kPath};
}

void SiteListTest::entryUrls()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, discovery);
    QFETCH(QStringList, updateCheck);
    setSettingString(QStringLiteral("checkBaseUrl"), stored);

    QStringList fetched;
    for (const QString &site : loadSiteList())
        fetched.append(entryDocumentUrl(site));
    QCOMPARE(fetched, discovery);
    QCOMPARE(updateCheckEntryUrls(kBuiltIn), updateCheck);
}

QTEST_GUILESS_MAIN(SiteListTest)

#include "tst_sitelist.moc"
