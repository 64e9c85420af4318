/*
 * Drives GatewayDiscovery and LoginFailover without a network: each test feeds in the answers a
 * fetch or request would have delivered and records the Step each call returns as text. Discovery
 * starts from a site list and is told each site's answer through siteAnswered. Each step either
 * fetches the next site, shows a document, hands a document over for adoption or gives up. adopt
 * then yields the usable gateways and the site list to store. Failover holds a gateway list and
 * one request; each answered call accepts, resends the same request to the next gateway or shows
 * the failure. The row tables compare whole step sequences, so the order of decisions is part of
 * what is checked.
 */
#include "service/entrydocument.h"
#include "service/gatewaydiscovery.h"
#include "service/loginfailover.h"
#include "service/sitelist.h"

#include <QJsonArray>
#include <QtTest>

// The decisions of gateway discovery and login failover, driven by plain calls with the
// answers a fetch or a request would have delivered.
class GatewayDiscoveryLogicTest : public QObject
{
    Q_OBJECT

private slots:
    void walksTheSites_data();
    void walksTheSites();
    void adoptsUsableGateways_data();
    void adoptsUsableGateways();
    void retryStartsAfresh();
    void failsOverOneGatewayAtATime_data();
    void failsOverOneGatewayAtATime();
};

namespace {

// Wraps a document the way a site's answer carries it: encoded, in the "message" field.
QJsonObject documentAnswer(const QJsonObject &document)
{
    return {{QStringLiteral("message"), encodeEntryDocument(document)}};
}

// What a site answers, by name: the row tables read as a story of the sites.
QPair<QJsonObject, int> siteAnswer(const QString &name)
{
    if (name == QLatin1String("document"))
        return {documentAnswer({{QStringLiteral("api_gateway"), QJsonArray{QStringLiteral("https://g1")}}}), 1};
    if (name == QLatin1String("no-gateway-key"))
        return {documentAnswer({{QStringLiteral("notice"), QStringLiteral("closed")}}), 1};
    // A captive portal's page on the entry path: decodes to noise.
    if (name == QLatin1String("page"))
        return {{{QStringLiteral("message"), QStringLiteral("<html><body>Sign in to the hotel network</body></html>")}}, 1};
    if (name == QLatin1String("404"))
        return {{{QStringLiteral("message"), QStringLiteral("Not Found")}}, 404};
    if (name == QLatin1String("refused"))
        return {{{QStringLiteral("message"), QStringLiteral("  Connection refused\n")}}, 0};
    // An unknown name aborts the whole run, so a misspelt row cannot pass by accident; the return
    // after it only satisfies the compiler.
    qFatal("unknown answer %s", qPrintable(name));
    return {};
}

// Turns a step into the short text the row tables list, so a whole walk compares as one string
// list; an AdoptDocument step names the index of the site that answered.
QString describe(const GatewayDiscovery::Step &step)
{
    switch (step.kind) {
    case GatewayDiscovery::Step::FetchSite:
        return QStringLiteral("fetch %1").arg(step.url);
    case GatewayDiscovery::Step::ShowDocument:
        return QStringLiteral("show document");
    case GatewayDiscovery::Step::AdoptDocument:
        return QStringLiteral("adopt from %1").arg(step.site);
    case GatewayDiscovery::Step::GiveUp:
        return QStringLiteral("give up %1 %2").arg(step.code).arg(step.message);
    }
    return {};
}

// The same for failover steps; a SendToGateway step names both the gateway's index and its
// address.
QString describe(const LoginFailover::Step &step)
{
    switch (step.kind) {
    case LoginFailover::Step::Accept:
        return QStringLiteral("accept");
    case LoginFailover::Step::SendToGateway:
        return QStringLiteral("send %1 %2").arg(step.gateway).arg(step.gatewayUrl);
    case LoginFailover::Step::ShowFailure:
        return QStringLiteral("show %1").arg(step.code);
    }
    return {};
}

// Placeholder site addresses shared by all rows.
const QString a = QStringLiteral("https://a.example");
const QString b = QStringLiteral("https://b.example");
const QString c = QStringLiteral("https://c.example");

} // namespace

void GatewayDiscoveryLogicTest::walksTheSites_data()
{
    QTest::addColumn<QStringList>("sites");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("steps");
    // The site list stored after adoption; empty where nothing is adopted.
    QTest::addColumn<QStringList>("stored");

    // Each fetch step must carry the URL that entryDocumentUrl builds for the site, not the bare
    // site address.
    const auto fetch = [](const QString &site) { return QStringLiteral("fetch ") + entryDocumentUrl(site); };

    QTest::newRow("first site answers, order kept")
        << QStringList{a, b, c} << QStringList{"document"} << QStringList{fetch(a), "adopt from 0"}
        << QStringList{a, b, c};
    // The answering site trades places with the first one rather than the others shifting down:
    // with c answering from index 2, {a, b, c} becomes {c, b, a}.
    QTest::newRow("third site answers, moves to the front")
        << QStringList{a, b, c} << QStringList{"refused", "404", "document"}
        << QStringList{fetch(a), fetch(b), fetch(c), "adopt from 2"} << QStringList{c, b, a};
    // An empty entry is fetched like any other and keeps its place in the stored list.
    QTest::newRow("empty middle entry is tried and kept")
        << QStringList{a, QString(), c} << QStringList{"refused", "refused", "document"}
        << QStringList{fetch(a), fetch(QString()), fetch(c), "adopt from 2"} << QStringList{c, QString(), a};
    QTest::newRow("non-document answer goes on to the next site")
        << QStringList{a, b} << QStringList{"page", "document"} << QStringList{fetch(a), fetch(b), "adopt from 1"}
        << QStringList{b, a};
    // A document without the api_gateway key is shown rather than adopted, and nothing is stored.
    QTest::newRow("document without gateways is shown")
        << QStringList{a, b} << QStringList{"no-gateway-key"} << QStringList{fetch(a), "show document"}
        << QStringList{};
    // The give-up step carries the code and message of the last site tried, stripped of
    // surrounding whitespace, not those of the first failure.
    QTest::newRow("last failure is the one shown, trimmed")
        << QStringList{a, b} << QStringList{"404", "refused"} << QStringList{fetch(a), fetch(b), "give up 0 Connection refused"}
        << QStringList{};
    // A non-document on the last site gives up with code 1 and a fixed message instead of the
    // page's text.
    QTest::newRow("non-document on the last site")
        << QStringList{a, b} << QStringList{"refused", "page"}
        << QStringList{fetch(a), fetch(b), QStringLiteral("give up 1 返回的内容不是登录入口文件")} << QStringList{};
    QTest::newRow("an error status on the only site")
        << QStringList{a} << QStringList{"404"} << QStringList{fetch(a), "give up 404 Not Found"} << QStringList{};
}

void GatewayDiscoveryLogicTest::walksTheSites()
{
    QFETCH(QStringList, sites);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, stored);

    GatewayDiscovery discovery;
    GatewayDiscovery::Step step = discovery.start(sites);
    QStringList seen{describe(step)};
    for (const QString &name : answers) {
        // Every step before an answer must be a fetch, so an answer fed in after the walk has
        // ended fails here.
        QCOMPARE(step.kind, GatewayDiscovery::Step::FetchSite);
        const auto answer = siteAnswer(name);
        step = discovery.siteAnswered(answer.first, answer.second);
        seen << describe(step);
    }
    QCOMPARE(seen, steps);

    // Rows that end without adoption must list no stored sites.
    if (step.kind != GatewayDiscovery::Step::AdoptDocument) {
        QVERIFY(stored.isEmpty());
        return;
    }
    QCOMPARE(step.document.value(QStringLiteral("api_gateway")).toArray(), QJsonArray{QStringLiteral("https://g1")});
    // adopt returns the gateways in document order and the site list to store, with the answering
    // site moved as the row lists.
    const GatewayDiscovery::Adoption adoption = discovery.adopt(step.document);
    QCOMPARE(adoption.kind, GatewayDiscovery::Adoption::UseGateways);
    QCOMPARE(adoption.gateways, QStringList{QStringLiteral("https://g1")});
    QCOMPARE(adoption.sites, stored);
}

void GatewayDiscoveryLogicTest::adoptsUsableGateways_data()
{
    QTest::addColumn<QJsonArray>("gateways");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("usable");

    // An empty gateway array still reaches adoption, unlike a missing key, and adoption then
    // reports that there are no gateways.
    QTest::newRow("none") << QJsonArray{} << int(GatewayDiscovery::Adoption::NoGateways) << QStringList{};
    // Empty strings, numbers and objects are all skipped; when nothing remains, the kind differs
    // from the empty-array case.
    QTest::newRow("only empty and non-text entries")
        << QJsonArray{QString(), 5, QJsonObject{}} << int(GatewayDiscovery::Adoption::NoUsableGateways)
        << QStringList{};
    QTest::newRow("unusable entries skipped, order kept")
        << QJsonArray{QString(), QStringLiteral("https://g2"), 7, QStringLiteral("https://g3")}
        << int(GatewayDiscovery::Adoption::UseGateways) << QStringList{"https://g2", "https://g3"};
}

void GatewayDiscoveryLogicTest::adoptsUsableGateways()
{
    QFETCH(QJsonArray, gateways);
    QFETCH(int, kind);
    QFETCH(QStringList, usable);

    GatewayDiscovery discovery;
    discovery.start({a});
    const QJsonObject document{{QStringLiteral("api_gateway"), gateways}};
    const GatewayDiscovery::Step step = discovery.siteAnswered(documentAnswer(document), 1);
    QCOMPARE(step.kind, GatewayDiscovery::Step::AdoptDocument);
    const GatewayDiscovery::Adoption adoption = discovery.adopt(step.document);
    QCOMPARE(int(adoption.kind), kind);
    QCOMPARE(adoption.gateways, usable);
}

void GatewayDiscoveryLogicTest::retryStartsAfresh()
{
    GatewayDiscovery discovery;
    discovery.start({a, b});
    // The first failure is left unchecked; only the last one survives into the give-up step.
    discovery.siteAnswered(siteAnswer("404").first, 404);
    QCOMPARE(describe(discovery.siteAnswered(siteAnswer("refused").first, 0)),
             QStringLiteral("give up 0 Connection refused"));

    // From the first site again, with nothing left of the failures before.
    const GatewayDiscovery::Step step = discovery.retry();
    // retry hands back the first fetch itself, with no new start call, and clears the stored
    // failure code and message.
    QCOMPARE(describe(step), QStringLiteral("fetch ") + entryDocumentUrl(a));
    QCOMPARE(discovery.lastFailureCode(), 0);
    QVERIFY(discovery.lastFailureMessage().isEmpty());

    // The page from a moves the walk on to b, whose document is adopted, and b trades places with
    // a.
    discovery.siteAnswered(siteAnswer("page").first, 1);
    const auto answer = siteAnswer("document");
    const GatewayDiscovery::Step adopted = discovery.siteAnswered(answer.first, answer.second);
    QCOMPARE(describe(adopted), QStringLiteral("adopt from 1"));
    QCOMPARE(discovery.adopt(adopted.document).sites, (QStringList{b, a}));
}

void GatewayDiscoveryLogicTest::failsOverOneGatewayAtATime_data()
{
    QTest::addColumn<QStringList>("gateways");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QStringList>("steps");

    const QStringList three{"https://g1", "https://g2", "https://g3"};
    // The first gateway is the starting base, so the first failure resends to index 1; a 502 is
    // failed over like a 0.
    QTest::newRow("every gateway fails, then the failure is shown")
        << three << QList<int>{0, 502, 0} << QStringList{"send 1 https://g2", "send 2 https://g3", "show 0"};
    QTest::newRow("the next gateway accepts")
        << three << QList<int>{0, 200} << QStringList{"send 1 https://g2", "accept"};
    // Codes 4004 and 4010 are the service's own answers: each is shown at once, and the base
    // gateway stays where it was.
    QTest::newRow("the service's refusal is not repeated elsewhere")
        << three << QList<int>{4004, 4010} << QStringList{"show 4004", "show 4010"};
    // After the refusal the base is still g2, so the next failure moves on to g3 rather than back
    // to g1.
    QTest::newRow("a refusal after a failover keeps the place")
        << three << QList<int>{0, 4004, 0} << QStringList{"send 1 https://g2", "show 4004", "send 2 https://g3"};
    // After the last gateway the walk starts over at the second entry: the failed
    // attempt's base is the last gateway, which the next attempt tries first.
    QTest::newRow("a new attempt after giving up walks the list again")
        << three << QList<int>{0, 0, 0, 0} << QStringList{"send 1 https://g2", "send 2 https://g3", "show 0", "send 1 https://g2"};
    // Without gateways, every failure is shown directly.
    QTest::newRow("no adopted gateways: nowhere to fail over to")
        << QStringList{} << QList<int>{0, 0} << QStringList{"show 0", "show 0"};
    // With one gateway there is nowhere to go, so even a 502 is shown at once.
    QTest::newRow("single gateway") << QStringList{"https://g1"} << QList<int>{502} << QStringList{"show 502"};
}

void GatewayDiscoveryLogicTest::failsOverOneGatewayAtATime()
{
    QFETCH(QStringList, gateways);
    QFETCH(QList<int>, codes);
    QFETCH(QStringList, steps);

    LoginFailover failover;
    failover.setGateways(gateways);
    const QJsonObject body{{QStringLiteral("email"), QStringLiteral("u@example.com")},
                           {QStringLiteral("password"), QStringLiteral("secret")}};
    failover.setRequest(QStringLiteral("app/login"), body);

    QStringList seen;
    for (int code : codes) {
        // The answer's "code" equals the status passed beside it, so a shown failure can be
        // compared with the whole answer object.
        const QJsonObject answer{{QStringLiteral("code"), code}, {QStringLiteral("message"), QStringLiteral("m")}};
        const LoginFailover::Step step = failover.answered(answer, code);
        seen << describe(step);
        // A shown failure hands back the answer exactly as it arrived.
        if (step.kind == LoginFailover::Step::ShowFailure)
            QCOMPARE(step.answer, answer);
        // The same request goes to the next gateway.
        QCOMPARE(failover.requestPath(), QStringLiteral("app/login"));
        QCOMPARE(failover.requestBody(), body);
    }
    QCOMPARE(seen, steps);
}

QTEST_GUILESS_MAIN(GatewayDiscoveryLogicTest)
#include "tst_gatewaydiscoverylogic.moc"
