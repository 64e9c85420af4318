#include "service/entrydocument.h"

#include "support/testenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

class EntryDocumentTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateUserDirectories(m_home.path());
    }
    void unscramblesChunksOfTen_data();
    void unscramblesChunksOfTen();
    void scramblingRoundTrips();
    void documentRoundTrips();
    void skipsCharactersOutsideBase64();
    void nonObjectsGiveAnEmptyDocument_data();
    void nonObjectsGiveAnEmptyDocument();

private:
    QTemporaryDir m_home;
};

void EntryDocumentTest::unscramblesChunksOfTen_data()
{
    QTest::addColumn<QString>("scrambled");
    QTest::addColumn<QString>("plain");
    QTest::newRow("eleven characters") << "12345678xy9" << "876543219";
    QTest::newRow("exactly ten stay") << "1234567890" << "1234567890";
    QTest::newRow("two chunks and a tail") << "abcdefgh__ijklmnop__qrs" << "hgfedcbaponmlkjiqrs";
    QTest::newRow("empty") << "" << "";
}

void EntryDocumentTest::unscramblesChunksOfTen()
{
    QFETCH(QString, scrambled);
    QFETCH(QString, plain);
    QCOMPARE(unscrambleEntryText(scrambled), plain);
}

void EntryDocumentTest::scramblingRoundTrips()
{
    QString text;
    for (int length = 0; length <= 40; ++length) {
        QCOMPARE(unscrambleEntryText(scrambleEntryText(text)), text);
        text.append(QChar('A' + length % 26));
    }
}

void EntryDocumentTest::documentRoundTrips()
{
    const QJsonObject document{
        {QStringLiteral("api_gateway"), QJsonArray{QStringLiteral("https://a.example/"), QStringLiteral("https://b.example/")}},
        {QStringLiteral("website_proxy"), QStringLiteral("https://www.example/")},
        {QStringLiteral("windows_client_ver"), QStringLiteral("6.2.1")},
        {QStringLiteral("windows_client_download_url"), QStringLiteral("https://www.example/下载")}};
    const QString body = encodeEntryDocument(document);
    QVERIFY(!body.contains(QLatin1Char('{')));
    QCOMPARE(decodeEntryDocument(body), document);
    QCOMPARE(parseEntryDocumentText(decodeEntryDocumentText(body)), document);
}

void EntryDocumentTest::skipsCharactersOutsideBase64()
{
    // {"a":"é"} in Base64, with line breaks, spaces and stray characters mixed in.
    const QString base64 = QString::fromLatin1(QByteArray("{\"a\":\"\xc3\xa9\"}").toBase64());
    QString noisy;
    for (int i = 0; i < base64.size(); ++i) {
        noisy.append(base64.at(i));
        if (i % 3 == 0)
            noisy.append(QStringLiteral("\r\n !"));
    }
    const QString body = scrambleEntryText(noisy);
    QCOMPARE(decodeEntryDocumentText(body), QStringLiteral("{\"a\":\"\u00e9\"}"));
    QCOMPARE(decodeEntryDocument(body).value(QStringLiteral("a")).toString(), QStringLiteral("\u00e9"));
}

void EntryDocumentTest::nonObjectsGiveAnEmptyDocument_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("array") << QByteArray("[\"https://a.example\"]");
    QTest::newRow("parse error") << QByteArray("{\"api_gateway\": [");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("html page") << QByteArray("<html><body>Not Found</body></html>");
}

void EntryDocumentTest::nonObjectsGiveAnEmptyDocument()
{
    QFETCH(QByteArray, json);
    const QString body = scrambleEntryText(QString::fromLatin1(json.toBase64()));
    QCOMPARE(decodeEntryDocumentText(body), QString::fromUtf8(json));
    QVERIFY(decodeEntryDocument(body).isEmpty());
    // A page that was never encoded decodes to noise, and to an empty document too.
    QVERIFY(decodeEntryDocument(QString::fromUtf8(json)).isEmpty());
}

QTEST_GUILESS_MAIN(EntryDocumentTest)
#include "tst_entrydocument.moc"
