/*
 * Tests the log's redaction through redactText on strings and redactJson on strings and JSON
 * trees. Sensitive values registered through addSensitiveValue stay registered for the rest of the
 * run, so secrets from initTestCase apply to every later test. The rows cover the rules:
 * registered values are replaced anywhere and case-sensitively, URL query strings are replaced,
 * and so is a value after a sensitive word followed by = or :. Whole JSON values under sensitive
 * keys are replaced, and output is capped at 4096 characters after redaction.
 */
#include "log/eventlog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

class RedactionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void redactsText_data();
    void redactsText();
    void redactsOverlappingSecrets_data();
    void redactsOverlappingSecrets();
    void redactsJsonKeys_data();
    void redactsJsonKeys();
    void redactsNestedValues();
    void ignoresEmptyAndRepeatedSecrets();
};

void RedactionTest::initTestCase()
{
    // Registered once for the whole run; rows in several tests rely on hunter2 and s3cr.
    addSensitiveValue(QStringLiteral("hunter2"));
    addSensitiveValue(QStringLiteral("s3cr"));
}

void RedactionTest::redactsText_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain text") << "connected to node 7" << "connected to node 7";
    QTest::newRow("registered value") << "pw hunter2 used" << "pw [redacted] used";
    QTest::newRow("registered value inside a word") << "xxhunter2yy" << "xx[redacted]yy";
    QTest::newRow("registered values are case-sensitive") << "HUNTER2" << "HUNTER2";
    QTest::newRow("every occurrence") << "s3cr/s3cr" << "[redacted]/[redacted]";
    // Everything after ? up to the next space is replaced, while a URL with no ? is left alone.
    QTest::newRow("url query") << "GET https://api.example.com/app/x?user_id=5&t=1 done"
                               << "GET https://api.example.com/app/x?[redacted] done";
    QTest::newRow("url without query") << "see https://example.com/a/b" << "see https://example.com/a/b";
    // After the word and an = or :, the value, past any spaces, runs until a comma, semicolon or
    // space; the word itself is matched in any case.
    QTest::newRow("password = value,") << "password = abc, next" << "password = [redacted], next";
    QTest::newRow("token: value;") << "Token:xyz;rest" << "Token:[redacted];rest";
    QTest::newRow("refreshToken=") << "refreshToken=r1 a" << "refreshToken=[redacted] a";
    QTest::newRow("authorization header") << "Authorization: Bearer-abc" << "Authorization: [redacted]";
    QTest::newRow("secret any case") << "SECRET=q" << "SECRET=[redacted]";
    // Without = or : after it, the word alone triggers nothing.
    QTest::newRow("word without value sign") << "password reset mail" << "password reset mail";
    QTest::newRow("capped at 4096") << QString(5000, QLatin1Char('a')) << QString(4096, QLatin1Char('a'));
    // Redaction runs before the cap: 7 + 4095 = 4102 characters become 10 + 4095 = 4105, and the
    // cut to 4096 leaves 4086 b's.
    QTest::newRow("cap counts after redaction") << QStringLiteral("hunter2") + QString(4095, QLatin1Char('b'))
                                                << QStringLiteral("[redacted]") + QString(4086, QLatin1Char('b'));
}

void RedactionTest::redactsText()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(redactText(input), expected);
    // redactJson applied to a string value must give the same result as redactText.
    QCOMPARE(redactJson(input).toString(), expected);
}

// Each row registers its own secrets, in the order given; the letters differ from row to
// row so that no row depends on secrets another one registered.
void RedactionTest::redactsOverlappingSecrets_data()
{
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    // The longer secret is replaced whole whichever one was registered first, so no "123" is left
    // behind.
    QTest::newRow("shorter secret registered first") << QStringList{"abc", "abc123"} << "pw=x abc123 end"
                                                     << "pw=x [redacted] end";
    QTest::newRow("longer secret registered first") << QStringList{"def456", "def"} << "x def456 def y"
                                                    << "x [redacted] [redacted] y";
    // Overlapping matches merge into one replacement: ghijk and jklmn together cover ghijklmn.
    QTest::newRow("secrets sharing characters") << QStringList{"ghijk", "jklmn"} << "ghijklmn | ghijk jklmn"
                                                << "[redacted] | [redacted] [redacted]";
    // zqzq matches at positions 0 and 2 of zqzqzq; together the matches cover all six letters,
    // giving a single [redacted].
    QTest::newRow("secret overlapping itself") << QStringList{"zqzq"} << "<zqzqzq>" << "<[redacted]>";
    // Two matches that only touch, end to start, still get a replacement each.
    QTest::newRow("adjacent secrets stay apart") << QStringList{"xw", "vu"} << "xwvu" << "[redacted][redacted]";
    // edact appears inside [redacted], yet the output is not redacted again, so replacements are
    // never rescanned.
    QTest::newRow("secret inside the replacement word") << QStringList{"opq", "edact"} << "opq and edact"
                                                        << "[redacted] and [redacted]";
}

void RedactionTest::redactsOverlappingSecrets()
{
    QFETCH(QStringList, secrets);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // Secrets stay registered after the row ends, which is why each row uses its own letters.
    for (const QString &secret : qAsConst(secrets))
        addSensitiveValue(secret);
    QCOMPARE(redactText(input), expected);
    QCOMPARE(redactJson(input).toString(), expected);
}

void RedactionTest::redactsJsonKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("redacted");

    QTest::newRow("token") << "token" << QJsonValue("abc") << true;
    QTest::newRow("refreshToken") << "refreshToken" << QJsonValue("abc") << true;
    QTest::newRow("Authorization") << "Authorization" << QJsonValue("Bearer x") << true;
    QTest::newRow("deviceID") << "deviceID" << QJsonValue("ABC-1") << true;
    // Key matching ignores case and finds the sensitive word anywhere inside the key.
    QTest::newRow("EMAIL in a longer key") << "userEMAILaddress" << QJsonValue("a@b.c") << true;
    // Any value type under a sensitive key, numbers and objects included, becomes the string
    // [redacted].
    QTest::newRow("number under a secret key") << "password" << QJsonValue(1234) << true;
    QTest::newRow("object under a secret key") << "credentials" << QJsonValue(QJsonObject{{"a", 1}}) << true;
    // user_id is not treated as a sensitive key, and its number is kept as is.
    QTest::newRow("user_id passes") << "user_id" << QJsonValue(42) << false;
    QTest::newRow("plain string passes") << "host" << QJsonValue("node.example") << false;
}

void RedactionTest::redactsJsonKeys()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, redacted);

    const QJsonObject result = redactJson(QJsonObject{{key, value}}).toObject();
    // The key itself is kept; only its value changes.
    QCOMPARE(result.keys(), QStringList{key});
    QCOMPARE(result.value(key), redacted ? QJsonValue(QStringLiteral("[redacted]")) : value);
}

void RedactionTest::redactsNestedValues()
{
    // Redaction reaches objects inside objects and inside arrays. Strings get text redaction,
    // while numbers and null under ordinary keys are kept.
    const QJsonObject input{
        {"outer", QJsonObject{{"token", "t"}, {"note", "pw hunter2"}, {"count", 3}}},
        {"list", QJsonArray{"https://h/p?q=1", QJsonObject{{"secret_key", false}}, QJsonValue::Null}},
    };
    const QJsonObject expected{
        {"outer", QJsonObject{{"token", "[redacted]"}, {"note", "pw [redacted]"}, {"count", 3}}},
        {"list", QJsonArray{"https://h/p?[redacted]", QJsonObject{{"secret_key", "[redacted]"}}, QJsonValue::Null}},
    };
    QCOMPARE(redactJson(input).toObject(), expected);
}

void RedactionTest::ignoresEmptyAndRepeatedSecrets()
{
    // Neither the empty value nor the repeated hunter2 may change the results: plain text stays
    // intact and hunter2 is still redacted exactly once.
    addSensitiveValue(QString());
    addSensitiveValue(QStringLiteral("hunter2"));
    QCOMPARE(redactText(QStringLiteral("a  b")), QStringLiteral("a  b"));
    QCOMPARE(redactText(QStringLiteral("hunter2")), QStringLiteral("[redacted]"));
}

QTEST_GUILESS_MAIN(RedactionTest)
#include "tst_redaction.moc"
