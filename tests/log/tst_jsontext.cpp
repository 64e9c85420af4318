/*
 * Tests checkJsonText, which classifies raw JSON text as plain, as holding a duplicate member name
 * in one object, or as holding a string it cannot read. It also tests parseJsonText, which refuses
 * such text with a null document and IllegalValue. The rows show that names are compared after
 * unescaping, within each object only, and case-sensitively. Escapes outside JSON's set, short
 * unicode escapes, invalid UTF-8 and NUL make a string unreadable. Text that is simply not valid
 * JSON but has no duplicates still checks as plain.
 */
#include "log/jsontext.h"

#include <QJsonObject>
#include <QtTest>

// Lets the enum serve as a QTest column type and a QFETCH type.
Q_DECLARE_METATYPE(JsonTextCheck)

class JsonTextTest : public QObject
{
    Q_OBJECT
private slots:
    void checkedText_data();
    void checkedText();
    void refusedTextGivesNullDocument();
};

void JsonTextTest::checkedText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<JsonTextCheck>("check");
    const JsonTextCheck plain = JsonTextCheck::Plain;
    const JsonTextCheck duplicate = JsonTextCheck::DuplicateMember;
    const JsonTextCheck unreadable = JsonTextCheck::UnreadableString;
    QTest::newRow("distinct members") << QByteArray(R"({"a": 1, "b": {"a": 2}})") << plain;
    QTest::newRow("same name in sibling objects") << QByteArray(R"([{"a": 1}, {"a": 2}])") << plain;
    QTest::newRow("value equal to a name") << QByteArray(R"({"a": "a", "b": ["a", "a"]})") << plain;
    QTest::newRow("punctuation inside strings") << QByteArray(R"({"a": "{\"a\":1,", "b": "}]"})") << plain;
    QTest::newRow("names differing by case") << QByteArray(R"({"a": 1, "A": 2})") << plain;
    QTest::newRow("scalar twice") << QByteArray(R"({"a": 1, "a": 2})") << duplicate;
    QTest::newRow("object twice") << QByteArray(R"({"a": {"b": 1}, "a": {"c": 2}})") << duplicate;
    // The inner "a" belongs to an object that has already closed; only the later "a" in the same
    // object as the first one is the duplicate.
    QTest::newRow("nested, after a closed object")
        << QByteArray(R"({"x": {"a": [1, {"a": 1}], "b": 0, "a": []}})") << duplicate;
    QTest::newRow("spelt with an escape") << QByteArray(R"({"a": [], "\u0061": []})") << duplicate;
    QTest::newRow("escaped quote in the name") << QByteArray(R"({"a\"": 1, "a\u0022": 2})") << duplicate;
    QTest::newRow("unfinished name") << QByteArray("{\"a\": 1, \"a") << unreadable;
    QTest::newRow("other names, not json") << QByteArray(R"({"a": 1, "b" 2})") << plain;
    // Qt's parser reads "\q" as "q", so these two names are one name to it.
    QTest::newRow("escape json does not know")
        << QByteArray(R"({"nr\ameCN": {"x": 1}, "nrameCN": {"y": 2}})") << unreadable;
    QTest::newRow("unknown escape in a value") << QByteArray(R"({"a": "\x41"})") << unreadable;
    QTest::newRow("short unicode escape") << QByteArray(R"({"a\u06": 1})") << unreadable;
    QTest::newRow("bytes that are not utf-8") << QByteArray("{\"\xff\": [], \"\xfe\": []}") << unreadable;
    // The length 19 is passed so that the embedded NUL byte and the rest of the text are kept; a
    // plain C string would stop at the NUL.
    QTest::newRow("nul in a name") << QByteArray("{\"n\0\": [], \"n\": []}", 19) << unreadable;
    // Multi-byte UTF-8 names that differ only in their last byte are distinct, and a raw tab
    // inside a value does not make the text unreadable.
    QTest::newRow("utf-8 names and raw tab") << QByteArray("{\"\xe6\x9c\x88\": 1, \"\xe6\x9c\x89\": \"a\tb\"}") << plain;
}

void JsonTextTest::checkedText()
{
    QFETCH(QByteArray, text);
    QFETCH(JsonTextCheck, check);
    QCOMPARE(checkJsonText(text), check);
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

    // A name with an unknown escape is refused, even though the text would otherwise parse.
    QVERIFY(parseJsonText(R"({"a\q": [1], "aq": [2]})", &error).isNull());
    QCOMPARE(error.error, QJsonParseError::IllegalValue);
}

QTEST_GUILESS_MAIN(JsonTextTest)
#include "tst_jsontext.moc"
