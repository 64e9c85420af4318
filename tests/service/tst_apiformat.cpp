/*
 * Tests the apiformat helpers with data tables: URL joining, MD5 hex of Latin-1 text, JSON object
 * parsing with and without a code member, and cutting of service text to a length and line limit.
 * initTestCase points the user directories at a temporary directory before any test runs.
 */
#include "service/apiformat.h"

#include "support/testenvironment.h"

#include <QTemporaryDir>
#include <QtTest>

class ApiFormatTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Runs before any helper might read settings, so nothing touches the real user
        // directories.
        isolateUserDirectories(m_home.path());
    }
    void joinUrl_data();
    void joinUrl();
    void md5HexOfLatin1();
    void parseObject_data();
    void parseObject();
    void cutServiceText_data();
    void cutServiceText();

private:
    QTemporaryDir m_home;
};

void ApiFormatTest::joinUrl_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("joined");
    // Exactly one slash ends up between base and path, whether both sides, one side or neither
    // supply it.
    QTest::newRow("slash on both sides") << "https://a/clients/" << "/app/login" << "https://a/clients/app/login";
    QTest::newRow("slash on neither") << "https://a/clients" << "app/login" << "https://a/clients/app/login";
    QTest::newRow("slash on base") << "https://a/clients/" << "app/login" << "https://a/clients/app/login";
    QTest::newRow("slash on path") << "https://a" << "/7kglwio6/v6.html" << "https://a/7kglwio6/v6.html";
    // An empty side returns the other side unchanged, with no slash added.
    QTest::newRow("empty base") << "" << "app/login" << "app/login";
    QTest::newRow("empty path") << "https://a/" << "" << "https://a/";
    QTest::newRow("double slash kept beyond one") << "https://a//" << "//x" << "https://a///x";
}

void ApiFormatTest::joinUrl()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, joined);
    QCOMPARE(::joinUrl(base, path), joined);
}

void ApiFormatTest::md5HexOfLatin1()
{
    // The first two digests pin the lowercase hex form against fixed inputs.
    QCOMPARE(md5Hex(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    QCOMPARE(md5Hex(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    // Latin-1, not UTF-8: "é" is the single byte E9.
    QCOMPARE(md5Hex(QStringLiteral("\u00e9")), QString::fromLatin1(QCryptographicHash::hash("\xe9", QCryptographicHash::Md5).toHex()));
}

void ApiFormatTest::parseObject_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isObject");
    QTest::addColumn<bool>("hasCode");
    QTest::newRow("object with code") << R"({"code": 200, "a": 1})" << true << true;
    // A code written as text still counts as present.
    QTest::newRow("code as text") << R"({"code": "200"})" << true << true;
    QTest::newRow("object without code") << R"({"message": "x"})" << true << false;
    QTest::newRow("array") << R"([{"code": 200}])" << false << false;
    QTest::newRow("plain text") << "Service is fine" << false << false;
    QTest::newRow("truncated") << R"({"code": 200)" << false << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("utf-8 text") << QStringLiteral("{\"message\": \"登录成功\"}") << true << false;
    // A duplicated member makes the whole text fail for both parsers, instead of one of the two
    // values being kept.
    QTest::newRow("member named twice") << R"({"code": 200, "results": {"ips": []}, "results": {}})" << false << false;
}

void ApiFormatTest::parseObject()
{
    QFETCH(QString, text);
    QFETCH(bool, isObject);
    QFETCH(bool, hasCode);
    // An empty result stands for rejection, so each row only checks whether parsing succeeded.
    QCOMPARE(!::parseObject(text).isEmpty(), isObject);
    QCOMPARE(!parseObjectWithCode(text).isEmpty(), hasCode);
    // When a code is present, both parsers must return the same object.
    if (hasCode)
        QCOMPARE(parseObjectWithCode(text), ::parseObject(text));
}

void ApiFormatTest::cutServiceText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const QString ellipsis(QChar(0x2026));
    const QString face = QStringLiteral("\U0001F600"); // one character, two UTF-16 units
    QTest::newRow("short") << QStringLiteral("登录失败") << QStringLiteral("登录失败");
    QTest::newRow("empty") << QString() << QString();
    // The limit is 400 UTF-16 units, and text of exactly that length is returned unchanged.
    QTest::newRow("exactly the limit") << QString(400, QLatin1Char('a')) << QString(400, QLatin1Char('a'));
    // Over the limit, 399 units are kept and the ellipsis takes the 400th.
    QTest::newRow("one over") << QString(401, QLatin1Char('a')) << QString(399, QLatin1Char('a')) + ellipsis;
    QTest::newRow("a megabyte") << QString(1 << 20, QLatin1Char('a')) << QString(399, QLatin1Char('a')) + ellipsis;
    // The cut would fall between the two halves of the last character: it goes whole.
    QTest::newRow("surrogate pair at the cut") << QString(398, QLatin1Char('a')) + face + QStringLiteral("bbb")
                                               << QString(398, QLatin1Char('a')) + ellipsis;
    // Here the face occupies units 397 and 398, so 397 + 2 = 399 units fit before the ellipsis and
    // the face stays whole.
    QTest::newRow("surrogate pair before the cut") << QString(397, QLatin1Char('a')) + face + QStringLiteral("bbb")
                                                   << QString(397, QLatin1Char('a')) + face + ellipsis;
    // Twelve lines, with eleven line feeds, are within the line limit.
    QTest::newRow("twelve lines stay") << QStringLiteral("x\n").repeated(11) + QStringLiteral("x")
                                       << QStringLiteral("x\n").repeated(11) + QStringLiteral("x");
    // A thirteenth line is cut together with the line feed before it, and the ellipsis follows the
    // twelfth line's text.
    QTest::newRow("thirteen lines are cut") << QStringLiteral("x\n").repeated(12) + QStringLiteral("x")
                                            << QStringLiteral("x\n").repeated(11) + QStringLiteral("x") + ellipsis;
}

void ApiFormatTest::cutServiceText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(::cutServiceText(text), expected);
}

QTEST_GUILESS_MAIN(ApiFormatTest)
#include "tst_apiformat.moc"
