/*
 * Exercises entry-text scrambling and the decoding of an entry document. unscrambleEntryText and
 * scrambleEntryText are checked row by row on chunks of ten characters. decodeEntryDocumentText
 * and decodeEntryDocument are then fed scrambled Base64 bodies. The text decoder gives back the
 * UTF-8 text, and the document decoder gives the JSON object. That object is empty whenever the
 * text is not a JSON object.
 */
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
    void scramblesChunksOfTen_data();
    void scramblesChunksOfTen();
    void decodesAPublishedDocument();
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
    // A ten-character chunk followed by more text loses its last two characters and has its first
    // eight reversed: "12345678xy" becomes "87654321", and the tail "9" is kept as it is.
    QTest::newRow("eleven characters") << "12345678xy9" << "876543219";
    // A text of exactly ten characters comes back unchanged, so the chunk rule applies only when
    // text follows the chunk.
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

// The test services publish with scrambleEntryText(): each "?" is a filler character.
void EntryDocumentTest::scramblesChunksOfTen_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("scrambled");
    QTest::newRow("nine characters") << "876543219" << "876543219";
    // Eleven characters: the first eight are reversed to "12345678", two fillers follow and the
    // remaining "901" is appended, thirteen characters in all.
    QTest::newRow("eleven characters") << "87654321901" << "12345678??901";
    QTest::newRow("exactly ten stay") << "1234567890" << "1234567890";
    QTest::newRow("two chunks and a tail") << "hgfedcbaponmlkjiqrs" << "abcdefgh??ijklmnop??qrs";
    QTest::newRow("empty") << "" << "";
}

void EntryDocumentTest::scramblesChunksOfTen()
{
    QFETCH(QString, plain);
    QFETCH(QString, scrambled);
    const QString actual = scrambleEntryText(plain);
    // The fillers vary, so only the length is compared whole; each filler position must hold a
    // Base64 character and every other position must match exactly.
    QCOMPARE(actual.size(), scrambled.size());
    const QString base64Alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (int i = 0; i < scrambled.size(); ++i) {
        if (scrambled.at(i) == QLatin1Char('?'))
            QVERIFY2(base64Alphabet.contains(actual.at(i)), qPrintable(actual));
        else
            QCOMPARE(actual.at(i), scrambled.at(i));
    }
}

// A body as the service publishes it: the JSON text below in UTF-8, Base64, scrambled with
// the filler "xy" and "zw" taking turns.
void EntryDocumentTest::decodesAPublishedDocument()
{
    const QString body = QStringLiteral(
        "flGchJyexyhdXZ0F2ZzwoJyW6ISexyvozcwRHdzwhhXZuE2Lxyi8SZsBXbzwwRHdoJCLxyuI2LvozczwsBXbhhXZxyiwSXi8SZzw0l2ciV2dxy"
        "49mcw9VZzw0hmI6ISexyv8iOzBHdzw4VmL3d3dxyvUGbw1WYzwul2diwiIxyj91c39GZzwfRnbllGbxyiojIyVmdzwiEjLy4iNxyk5Wa3JCLzw"
        "sN2Xzd3bxyk9FduVWazwh9Gbud3bxyiwmc19FZzwwRHdoJiOxy3d3LvozczwtFGel5ydxy4S+LlxGczwi+i9vSJ9");
    const QString json = QStringLiteral(
        "{\"api_gateway\":[\"https://a.example/\",\"https://b.example/\"],\"website_proxy\":\"https://www.example/\","
        "\"windows_client_ver\":\"6.2.1\",\"windows_client_download_url\":\"https://www.example/下载\"}");
    const QJsonObject document{
        {QStringLiteral("api_gateway"), QJsonArray{QStringLiteral("https://a.example/"), QStringLiteral("https://b.example/")}},
        {QStringLiteral("website_proxy"), QStringLiteral("https://www.example/")},
        {QStringLiteral("windows_client_ver"), QStringLiteral("6.2.1")},
        {QStringLiteral("windows_client_download_url"), QStringLiteral("https://www.example/下载")}};
    // Both forms are checked: the text must keep the key order and the non-ASCII characters of the
    // published JSON, and the object must equal the one built here.
    QCOMPARE(decodeEntryDocumentText(body), json);
    QCOMPARE(decodeEntryDocument(body), document);
}

void EntryDocumentTest::skipsCharactersOutsideBase64()
{
    // {"a":"é"} in Base64, with line breaks, spaces and stray characters mixed in.
    const QString base64 = QString::fromLatin1(QByteArray("{\"a\":\"\xc3\xa9\"}").toBase64());
    QString noisy;
    for (int i = 0; i < base64.size(); ++i) {
        noisy.append(base64.at(i));
        // A line break, a space and "!" go in after the characters at indexes 0, 3, 6 and so on,
        // before scrambling, so the decoder must unscramble first and then drop what is not
        // Base64.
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
    // Each row is Base64-encoded and then scrambled, as the service would publish it, so decoding
    // to text gives back the original bytes.
    const QString body = scrambleEntryText(QString::fromLatin1(json.toBase64()));
    QCOMPARE(decodeEntryDocumentText(body), QString::fromUtf8(json));
    // An array, broken JSON, an empty text and an HTML page all leave an empty object rather than
    // a partial one.
    QVERIFY(decodeEntryDocument(body).isEmpty());
    // A page that was never encoded decodes to noise, and to an empty document too.
    QVERIFY(decodeEntryDocument(QString::fromUtf8(json)).isEmpty());
}

QTEST_GUILESS_MAIN(EntryDocumentTest)
#include "tst_entrydocument.moc"
