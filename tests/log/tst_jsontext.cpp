#include "log/jsontext.h"

#include <QJsonObject>
#include <QtTest>

class JsonTextTest : public QObject
{
    Q_OBJECT
private slots:
    void duplicateKeys_data();
    void duplicateKeys();
    void refusedTextGivesNullDocument();
};

void JsonTextTest::duplicateKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("duplicate");
    QTest::newRow("distinct members") << QByteArray(R"({"a": 1, "b": {"a": 2}})") << false;
    QTest::newRow("same name in sibling objects") << QByteArray(R"([{"a": 1}, {"a": 2}])") << false;
    QTest::newRow("value equal to a name") << QByteArray(R"({"a": "a", "b": ["a", "a"]})") << false;
    QTest::newRow("punctuation inside strings") << QByteArray(R"({"a": "{\"a\":1,", "b": "}]"})") << false;
    QTest::newRow("names differing by case") << QByteArray(R"({"a": 1, "A": 2})") << false;
    QTest::newRow("scalar twice") << QByteArray(R"({"a": 1, "a": 2})") << true;
    QTest::newRow("object twice") << QByteArray(R"({"a": {"b": 1}, "a": {"c": 2}})") << true;
    QTest::newRow("nested, after a closed object")
        << QByteArray(R"({"x": {"a": [1, {"a": 1}], "b": 0, "a": []}})") << true;
    QTest::newRow("spelt with an escape") << QByteArray(R"({"a": [], "\u0061": []})") << true;
    QTest::newRow("escaped quote in the name") << QByteArray(R"({"a\"": 1, "a\u0022": 2})") << true;
    QTest::newRow("not json") << QByteArray("{\"a\": 1, \"a") << false;
}

void JsonTextTest::duplicateKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, duplicate);
    QCOMPARE(hasDuplicateJsonKeys(text), duplicate);
}

void JsonTextTest::refusedTextGivesNullDocument()
{
    QJsonParseError error;
    // Qt's parser alone would keep the second object and never free the first.
    QVERIFY(parseJsonText(R"({"original": {"flags": 1}, "original": {"flags": 3}})", &error).isNull());
    QCOMPARE(error.error, QJsonParseError::IllegalValue);

    const QJsonDocument document = parseJsonText(R"({"original": {"flags": 1}})", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.object().value("original").toObject().value("flags").toInt(), 1);
}

QTEST_GUILESS_MAIN(JsonTextTest)
#include "tst_jsontext.moc"
