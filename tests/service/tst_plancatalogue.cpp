/*
 * Checks that PlanCatalogue turns a service answer into plans, payment methods and a website
 * address, and that the texts, initial selections, remembered payment method and request bodies
 * built from it match fixed expectations. Most checks are data-driven: each *_data slot lists JSON
 * answers with expected results, and the paired slot parses them through fromAnswer, or fromJson
 * for raw bytes, then compares a flattened text form of the result. initTestCase hands a temporary
 * directory to isolateUserDirectories before any slot runs, and the payment-method slots then
 * write and read settings through setSettingString and settingString.
 */
#include "service/plancatalogue.h"

#include "service/settings.h"
#include "support/testenvironment.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Passed as the fallback to most parses; the websiteUrl and hostile-input rows expect it back
// whenever the answer's own websiteUrl is empty, absent or not a string.
const QString kFallbackSite = QStringLiteral("https://www.example.test/");

QJsonObject json(const QByteArray &text)
{
    // A syntax error in a fixture aborts the run through qFatal instead of giving the code under
    // test an empty object, which would make a broken fixture pass as a "neither format" row. A
    // valid document that is not an object still yields an empty QJsonObject.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("test JSON does not parse: %s", text.constData());
    return document.object();
}

// One line per plan: id, heading, price text, list price, days, feature lines, recommended.
QStringList describe(const QList<Plan> &plans)
{
    // Flattens each plan so a whole catalogue compares as a list of strings and a failure shows
    // every field at once.
    QStringList lines;
    for (const Plan &plan : plans) {
        // Each single-argument arg fills the lowest remaining placeholder, so the order of the
        // chain fixes the field order; the two-string calls fill a pair at once. listPrice goes
        // through arg(double) with its default format, so 118.8 prints as "118.8" and 79 as "79",
        // which is why the expected lines show no fixed decimals there.
        lines << QStringLiteral("%1;%2;%3;%4;%5;%6;%7")
                     .arg(plan.id)
                     .arg(plan.heading(), plan.priceText())
                     .arg(plan.listPrice)
                     .arg(plan.durationDays)
                     .arg(plan.featureLines().join(QLatin1Char('|')), plan.recommended ? QStringLiteral("rec")
                                                                                       : QStringLiteral("-"));
    }
    return lines;
}

QStringList describe(const QList<PaymentMethod> &methods)
{
    // The default method has an empty id, so it prints as "=在线支付".
    QStringList lines;
    for (const PaymentMethod &method : methods)
        lines << method.id + QLatin1Char('=') + method.label;
    return lines;
}

} // namespace

class PlanCatalogueTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void plans_data();
    void plans();
    void durationAndPriceTexts_data();
    void durationAndPriceTexts();
    void planTexts();
    void paymentMethods_data();
    void paymentMethods();
    void websiteUrl_data();
    void websiteUrl();
    void initialPlan_data();
    void initialPlan();
    void initialPaymentMethod_data();
    void initialPaymentMethod();
    void paymentMethodIsRememberedInTheSettings();
    void requestBodies();
    void hostileInputYieldsACatalogue_data();
    void hostileInputYieldsACatalogue();

private:
    // Lives for the whole run, so the redirected user directories stay valid until the last slot
    // ends.
    QTemporaryDir m_home;
};

void PlanCatalogueTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
}

void PlanCatalogueTest::plans_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("expected");

    // The heading joins nameCN and durationCN with " · ", the price gets "US$" and two decimals,
    // and the given features replace the default feature line.
    QTest::newRow("current format, every field")
        << QByteArray(R"({"plans": [{"brallenserviceID": 2, "nameCN": "年度会员", "durationCN": "一年", "price": 79,
                         "listPrice": 118.8, "duration": 365, "featuresCN": ["全部线路", "不限流量"], "recommended": true}]})")
        << QStringList{QStringLiteral("2;年度会员 · 一年;US$79.00;118.8;365;全部线路|不限流量;rec")};
    // With no name the heading is only the duration text built from 90 days, the list price falls
    // back to the price, and the single feature line is built from that duration.
    QTest::newRow("current format, defaults")
        << QByteArray(R"({"plans": [{"brallenserviceID": 4, "price": 9.9, "duration": 90}]})")
        << QStringList{QStringLiteral("4;90天;US$9.90;9.9;90;会员有效期：90天;-")};
    // An empty durationCN counts as absent, so 365 days is rendered as "1年".
    QTest::newRow("empty durationCN is derived from the days")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "nameCN": "年度会员", "durationCN": "", "price": 79, "duration": 365}]})")
        << QStringList{QStringLiteral("1;年度会员 · 1年;US$79.00;79;365;会员有效期：1年;-")};
    // Of ten entries only ids 3 and 1 survive; zero or negative price or id, string-typed id or
    // price, a fractional id and a non-object entry are each dropped. The survivors keep answer
    // order rather than being sorted by id, and 730 days renders as "2年".
    QTest::newRow("invalid plans dropped, order kept")
        << QByteArray(R"({"plans": [{"brallenserviceID": 5, "price": 0, "duration": 31},
                                    {"brallenserviceID": 3, "price": 5, "duration": 31},
                                    {"brallenserviceID": 0, "price": 9.9, "duration": 31},
                                    {"brallenserviceID": "7", "price": 9.9},
                                    {"brallenserviceID": 8, "price": "9.9"},
                                    {"brallenserviceID": -2, "price": 9.9},
                                    {"brallenserviceID": 9, "price": -1},
                                    {"brallenserviceID": 2.5, "price": 3},
                                    "not an object",
                                    {"brallenserviceID": 1, "price": 1, "duration": 730}]})")
        << QStringList{QStringLiteral("3;1个月;US$5.00;5;31;会员有效期：1个月;-"),
                       QStringLiteral("1;2年;US$1.00;1;730;会员有效期：2年;-")};
    // Only a JSON true marks a plan; the string "true" and the number 1 both print as "-".
    QTest::newRow("recommended must be a JSON boolean")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "price": 1, "duration": 31, "recommended": "true"},
                                    {"brallenserviceID": 2, "price": 1, "duration": 31, "recommended": 1}]})")
        << QStringList{QStringLiteral("1;1个月;US$1.00;1;31;会员有效期：1个月;-"),
                       QStringLiteral("2;1个月;US$1.00;1;31;会员有效期：1个月;-")};
    // Of six entries only the trimmed string survives, and since one usable feature remains the
    // default duration line is not added.
    QTest::newRow("features trimmed, blank and non-string entries dropped")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "price": 1, "duration": 31,
                                     "featuresCN": ["   ", "  不限流量 ", 7, null, {"a": 1}, ""]}]})")
        << QStringList{QStringLiteral("1;1个月;US$1.00;1;31;不限流量;-")};
    // A string instead of an array is ignored, so the default feature line is used.
    QTest::newRow("features that are not an array")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "price": 1, "duration": 31, "featuresCN": "全部线路"}]})")
        << QStringList{QStringLiteral("1;1个月;US$1.00;1;31;会员有效期：1个月;-")};
    // In the legacy list an unnamed plan gets the heading prefix "高级会员", the durationCN "月" is not
    // used in favour of the derived "1个月", and the recommended flags are not followed: the 365-day
    // plan shows "rec" despite false while the true-flagged 730-day plan shows "-".
    QTest::newRow("legacy format")
        << QByteArray(R"({"brallenserviceList": [
                            {"brallenserviceID": 11, "price": 9.9, "listPrice": 20, "duration": 31, "durationCN": "月"},
                            {"brallenserviceID": 12, "nameCN": "年付", "price": 79, "duration": 365, "recommended": false,
                             "featuresCN": ["全部线路"]},
                            {"brallenserviceID": 13, "price": 139, "duration": 730, "recommended": true}]})")
        << QStringList{QStringLiteral("11;高级会员 · 1个月;US$9.90;9.9;31;会员有效期：1个月;-"),
                       QStringLiteral("12;年付 · 1年;US$79.00;79;365;全部线路;rec"),
                       QStringLiteral("13;高级会员 · 2年;US$139.00;139;730;会员有效期：2年;-")};
    // When both keys exist only "plans" is read, so the legacy plan with id 2 never appears.
    QTest::newRow("current format wins over legacy")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "price": 1, "duration": 31}],
                          "brallenserviceList": [{"brallenserviceID": 2, "price": 2, "duration": 365}]})")
        << QStringList{QStringLiteral("1;1个月;US$1.00;1;31;会员有效期：1个月;-")};
    // A non-array "plans" yields no plans and does not fall back to the legacy key.
    QTest::newRow("plans that are not an array") << QByteArray(R"({"plans": {"brallenserviceID": 1, "price": 1}})")
                                                 << QStringList();
    QTest::newRow("neither format") << QByteArray(R"({"code": 200})") << QStringList();
}

void PlanCatalogueTest::plans()
{
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, expected);
    // Every row parses against the fallback site; only the plan list is compared here.
    QCOMPARE(describe(PlanCatalogue::fromAnswer(json(answer), kFallbackSite).plans), expected);
}

void PlanCatalogueTest::durationAndPriceTexts_data()
{
    // Checks the two free formatting helpers directly, outside any plan.
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("durationText");
    QTest::addColumn<double>("price");
    QTest::addColumn<QString>("priceText");

    // 31 days counts as a month, 365 as a year and 730 as two years; 139.999 rounds to
    // "US$140.00".
    QTest::newRow("month") << 31 << QStringLiteral("1个月") << 9.9 << QStringLiteral("US$9.90");
    QTest::newRow("year") << 365 << QStringLiteral("1年") << 79.0 << QStringLiteral("US$79.00");
    QTest::newRow("two years") << 730 << QStringLiteral("2年") << 139.999 << QStringLiteral("US$140.00");
    // Only the exact month length is named a month; 30 days and 0 days fall through to the plain
    // "N天" form.
    QTest::newRow("30 days is not a month") << 30 << QStringLiteral("30天") << 0.5 << QStringLiteral("US$0.50");
    // 1234.5 gives "US$1234.50" with no thousands separator.
    QTest::newRow("zero") << 0 << QStringLiteral("0天") << 1234.5 << QStringLiteral("US$1234.50");
}

void PlanCatalogueTest::durationAndPriceTexts()
{
    QFETCH(int, days);
    QFETCH(QString, durationText);
    QFETCH(double, price);
    QFETCH(QString, priceText);
    QCOMPARE(durationTextForDays(days), durationText);
    // The global scope qualifier is needed because the QFETCH variable priceText hides the free
    // function of the same name.
    QCOMPARE(::priceText(price), priceText);
}

void PlanCatalogueTest::planTexts()
{
    // Builds a plan by hand to check the derived texts without any parsing.
    Plan plan;
    plan.durationText = QStringLiteral("1年");
    plan.price = 79;
    // Without a name the heading is just the duration text, and without features the feature lines
    // fall back to one line built from the duration.
    QCOMPARE(plan.heading(), QStringLiteral("1年"));
    QCOMPARE(plan.accessibleName(), QStringLiteral("1年，US$79.00"));
    QCOMPARE(plan.featureLines(), QStringList{QStringLiteral("会员有效期：1年")});
    plan.name = QStringLiteral("年度会员");
    plan.features = QStringList{QStringLiteral("全部线路")};
    QCOMPARE(plan.heading(), QStringLiteral("年度会员 · 1年"));
    // The accessible name stays "duration，price" with a full-width comma even after a name is set;
    // only the heading picks the name up.
    QCOMPARE(plan.accessibleName(), QStringLiteral("1年，US$79.00"));
    QCOMPARE(plan.featureLines(), plan.features);
}

void PlanCatalogueTest::paymentMethods_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("expected");

    // Only an absent key yields the default method, whose id is empty and whose label is "在线支付".
    QTest::newRow("absent: the single default method") << QByteArray("{}") << QStringList{QStringLiteral("=在线支付")};
    QTest::newRow("listed")
        << QByteArray(R"({"paymentMethods": [{"id": "card", "label": "银行卡"}, {"id": "wallet", "label": "电子钱包"}]})")
        << QStringList{QStringLiteral("card=银行卡"), QStringLiteral("wallet=电子钱包")};
    // A missing, empty or non-string label is replaced by the id.
    QTest::newRow("label falls back to the id")
        << QByteArray(R"({"paymentMethods": [{"id": "card"}, {"id": "wallet", "label": ""}, {"id": "x", "label": 5}]})")
        << QStringList{QStringLiteral("card=card"), QStringLiteral("wallet=wallet"), QStringLiteral("x=x")};
    // A missing, empty or non-string id, or an entry that is not an object, drops the entry,
    // leaving only "wallet".
    QTest::newRow("entries without a usable id are dropped")
        << QByteArray(R"({"paymentMethods": [{"label": "银行卡"}, {"id": "", "label": "空"}, {"id": 3, "label": "数字"},
                                             "card", {"id": "wallet", "label": "电子钱包"}]})")
        << QStringList{QStringLiteral("wallet=电子钱包")};
    // A present key that yields nothing gives an empty list; the default method is not put back.
    QTest::newRow("every entry without id: no methods at all")
        << QByteArray(R"({"paymentMethods": [{"label": "银行卡"}, {"label": "电子钱包"}]})") << QStringList();
    QTest::newRow("present but not an array") << QByteArray(R"({"paymentMethods": "card"})") << QStringList();
}

void PlanCatalogueTest::paymentMethods()
{
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, expected);
    // Only the payment methods of the parsed catalogue are compared here.
    QCOMPARE(describe(PlanCatalogue::fromAnswer(json(answer), kFallbackSite).paymentMethods), expected);
}

void PlanCatalogueTest::websiteUrl_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("expected");

    // A non-empty string websiteUrl is taken as given, ignoring the fallback.
    QTest::newRow("named") << QByteArray(R"({"websiteUrl": "https://buy.example.test/"})") << kFallbackSite
                           << QStringLiteral("https://buy.example.test/");
    QTest::newRow("empty") << QByteArray(R"({"websiteUrl": ""})") << kFallbackSite << kFallbackSite;
    QTest::newRow("not a string") << QByteArray(R"({"websiteUrl": 7})") << kFallbackSite << kFallbackSite;
    // An empty fallback passes through unchanged when the answer names no site.
    QTest::newRow("absent, no fallback") << QByteArray("{}") << QString() << QString();
}

void PlanCatalogueTest::websiteUrl()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, fallback);
    QFETCH(QString, expected);
    QCOMPARE(PlanCatalogue::fromAnswer(json(answer), fallback).websiteUrl, expected);
}

void PlanCatalogueTest::initialPlan_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("expected");

    // With no plans there is nothing to select, shown by -1.
    QTest::newRow("no plans") << QByteArray(R"({"plans": []})") << -1;
    // These plans carry no duration and are still kept, so the index counts both of them.
    QTest::newRow("none recommended: the first")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "price": 1}, {"brallenserviceID": 2, "price": 1}]})") << 0;
    QTest::newRow("two recommended: the first of them")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "price": 1}, {"brallenserviceID": 2, "price": 1, "recommended": true},
                                    {"brallenserviceID": 3, "price": 1, "recommended": true}]})")
        << 1;
    // The price-0 plan is dropped before the search, so the recommended plan with id 3 lands at
    // index 1, not 2.
    QTest::newRow("recommended plan that is dropped does not count")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1, "price": 0, "recommended": true}, {"brallenserviceID": 2, "price": 1},
                                    {"brallenserviceID": 3, "price": 1, "recommended": true}]})")
        << 1;
    // In the legacy format the 365-day plan is chosen even without a recommended flag.
    QTest::newRow("legacy: the yearly plan")
        << QByteArray(R"({"brallenserviceList": [{"brallenserviceID": 1, "price": 1, "duration": 31},
                                                 {"brallenserviceID": 2, "price": 1, "duration": 365}]})")
        << 1;
}

void PlanCatalogueTest::initialPlan()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, expected);
    // Uses an empty fallback since only the index matters.
    QCOMPARE(PlanCatalogue::fromAnswer(json(answer), QString()).initialPlanIndex(), expected);
}

void PlanCatalogueTest::initialPaymentMethod_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("lastMethod");
    QTest::addColumn<int>("expected");

    // "card" appears twice, at index 0 and index 2, to show which duplicate wins.
    const QByteArray listed = R"({"paymentMethods": [{"id": "card"}, {"id": "wallet"}, {"id": "card", "label": "again"}]})";
    QTest::newRow("nothing remembered: the first") << listed << QString() << 0;
    QTest::newRow("remembered") << listed << QStringLiteral("wallet") << 1;
    // A value listed twice resolves to its last occurrence, index 2.
    QTest::newRow("remembered twice: the last of them") << listed << QStringLiteral("card") << 2;
    QTest::newRow("remembered but gone: the first") << listed << QStringLiteral("bank") << 0;
    // The default entry's empty id matches an empty remembered value, giving index 0.
    QTest::newRow("default entry matches the empty value") << QByteArray("{}") << QString() << 0;
    QTest::newRow("default entry with another value stored") << QByteArray("{}") << QStringLiteral("card") << 0;
    // With no methods the result is -1 whatever is remembered.
    QTest::newRow("no methods") << QByteArray(R"({"paymentMethods": []})") << QStringLiteral("card") << -1;
}

void PlanCatalogueTest::initialPaymentMethod()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, lastMethod);
    QFETCH(int, expected);
    const PlanCatalogue catalogue = PlanCatalogue::fromAnswer(json(answer), QString());
    // paymentMethodIndexFor takes the value directly; the same value is then stored under
    // kLastPaymentMethodKey and initialPaymentMethodIndex is expected to reach the same index from
    // the setting.
    QCOMPARE(catalogue.paymentMethodIndexFor(lastMethod), expected);
    setSettingString(QString::fromLatin1(kLastPaymentMethodKey), lastMethod);
    QCOMPARE(catalogue.initialPaymentMethodIndex(), expected);
}

void PlanCatalogueTest::paymentMethodIsRememberedInTheSettings()
{
    // Two methods, so only indexes 0 and 1 are valid below.
    const PlanCatalogue catalogue =
        PlanCatalogue::fromAnswer(json(R"({"paymentMethods": [{"id": "card"}, {"id": "wallet"}]})"), QString());
    // The literal key name is used here instead of kLastPaymentMethodKey, which also pins the
    // key's text.
    setSettingString(QStringLiteral("lastPaymentMethod"), QStringLiteral("card"));
    // Index 1 stores wallet's id, overwriting "card", and reports success.
    QVERIFY(catalogue.rememberPaymentMethod(1));
    QCOMPARE(settingString(QStringLiteral("lastPaymentMethod")), QStringLiteral("wallet"));
    QCOMPARE(catalogue.initialPaymentMethodIndex(), 1);
    // Index 2 is past the two methods and -1 is before them; both return false and leave the
    // stored "wallet" in place.
    QVERIFY(!catalogue.rememberPaymentMethod(2));
    QVERIFY(!catalogue.rememberPaymentMethod(-1));
    QCOMPARE(settingString(QStringLiteral("lastPaymentMethod")), QStringLiteral("wallet"));
}

void PlanCatalogueTest::requestBodies()
{
    // The catalogue request sends id 0 with language "zh" and no payment method.
    QCOMPARE(PlanCatalogue::catalogueRequest(), json(R"({"brallenserviceID": 0, "language": "zh"})"));
    QCOMPARE(PlanCatalogue::orderRequest(3, QStringLiteral("card")),
             json(R"({"brallenserviceID": 3, "language": "zh", "paymentMethod": "card"})"));
    // An empty method is left out of the order body instead of being sent as an empty string.
    QCOMPARE(PlanCatalogue::orderRequest(3, QString()), json(R"({"brallenserviceID": 3, "language": "zh"})"));
    QCOMPARE(PlanCatalogue::orderKey(3, QStringLiteral("card")), QStringLiteral("3/card"));
    // The key keeps the separator even for an empty method, giving "3/".
    QCOMPARE(PlanCatalogue::orderKey(3, QString()), QStringLiteral("3/"));
}

// Whatever the service sends, parsing yields a catalogue that holds only usable plans.
void PlanCatalogueTest::hostileInputYieldsACatalogue_data()
{
    // Each row gives raw bytes and the number of plans that must survive fromJson.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("plans");

    // Empty bytes, non-JSON text and a top-level array each yield a catalogue with no plans
    // instead of failing.
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("not JSON") << QByteArray("<html>502</html>") << 0;
    QTest::newRow("array") << QByteArray(R"([{"brallenserviceID": 1, "price": 1}])") << 0;
    // Ids of 1e300, -1e300 and 4294967297 lie outside int and are dropped; the last plan keeps id
    // 1 and survives despite its huge price and duration.
    QTest::newRow("numbers beyond int")
        << QByteArray(R"({"plans": [{"brallenserviceID": 1e300, "price": 1}, {"brallenserviceID": -1e300, "price": 1},
                                    {"brallenserviceID": 4294967297, "price": 1},
                                    {"brallenserviceID": 1, "price": 1e308, "duration": 1e300}]})")
        << 1;
    // Only the last object in "plans" survives, its non-string name, duration text and features
    // falling back to defaults; the junk payment methods and the array websiteUrl are tolerated
    // too.
    QTest::newRow("wrong types everywhere")
        << QByteArray(R"({"plans": [null, 1, "x", [], {"brallenserviceID": {}, "price": []},
                                    {"brallenserviceID": 1, "price": 2, "nameCN": 5, "durationCN": [], "featuresCN": {}}],
                          "paymentMethods": [null, 1, [], {"id": {}, "label": []}], "websiteUrl": []})")
        << 1;
}

void PlanCatalogueTest::hostileInputYieldsACatalogue()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, plans);
    const PlanCatalogue catalogue = PlanCatalogue::fromJson(bytes, kFallbackSite);
    QCOMPARE(catalogue.plans.size(), plans);
    // Whatever survives must still render: positive id and price, a non-empty heading and at least
    // one feature line.
    for (const Plan &plan : catalogue.plans) {
        QVERIFY(plan.id > 0);
        QVERIFY(plan.price > 0);
        QVERIFY(!plan.heading().isEmpty());
        QVERIFY(!plan.featureLines().isEmpty());
    }
    // Every row, including unparseable bytes, ends with the fallback site.
    QCOMPARE(catalogue.websiteUrl, kFallbackSite);
}

// Runs with a QCoreApplication, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(PlanCatalogueTest)
#include "tst_plancatalogue.moc"
