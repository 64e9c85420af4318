/*
 * Drives the login window's gateway discovery against two demo service processes, live and broken,
 * whose behaviour is switched through control(), a local port nothing listens on, and a canned
 * server for answers that are not entry documents. Each case writes a site list with startFresh,
 * opens a LoginWindowHandle and then checks the adopted API base, the stored checkBaseUrl order,
 * how often the broken site's entry path was fetched, and which boxes the answerer saw. init
 * returns both services to healthy so one row's switches do not leak into the next. Fetch counts
 * are differences, since both services live for the whole run.
 */
#include "service/demoserviceprocess.h"
#include "support/testenvironment.h"
#include "ui/downloaddialog.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The path fetched on every site. entryFetches matches it exactly, while failEntryWith names the
// directory holding it.
const QString kEntryPath = QStringLiteral("/7kglwio6/v6.html");

// Ends the text of every retry box. The paragraph before it depends on the failure: HTTP error
// status, no connection, or anything else.
const QString kClosingLine = QStringLiteral("\n\n点击「重试」再次尝试，或选择「退出」关闭程序。");
const QString kServerErrorParagraph = QStringLiteral(
    "电脑已能联网，但登录入口返回了错误（常见原因：域名被解析到局域网、本地站点缺少入口文件，或入口地址已失效）。\n"
    "浏览器能打开官网首页，并不代表登录入口文件可用。");
const QString kNoAnswerParagraph = QStringLiteral(
    "无法连接到登录入口。请先确认电脑可以正常打开网页；若网页正常，再检查防火墙 / 代理是否拦截了客户端。");
const QString kOtherParagraph = QStringLiteral("无法获取登录入口，请稍后重试。");

// Makes the service answer under the entry directory with the given status. A status of 200 still
// fails the fetch, as the rows named for it show.
QJsonObject failEntryWith(int status)
{
    return {{QStringLiteral("fail_status"), status},
            {QStringLiteral("fail_paths"), QJsonArray{QStringLiteral("/7kglwio6/")}}};
}

int entryFetches(DemoServiceProcess &service)
{
    int count = 0;
    for (const QJsonValue &request : service.state().value(QStringLiteral("requests")).toArray())
        count += request.toObject().value(QStringLiteral("path")).toString() == kEntryPath ? 1 : 0;
    return count;
}

} // namespace

// Lets CannedAnswer be used as a QTest data column.
Q_DECLARE_METATYPE(CannedAnswer)

// Gateway discovery as the login window runs it: sites tried in order, the answering
// one moved to the front, the retry box once every site failed, unusable documents.
class GatewayDiscoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void triesSitesInOrderAndSwapsTheAnsweringOneToTheFront_data();
    void triesSitesInOrderAndSwapsTheAnsweringOneToTheFront();
    void retryBoxAfterEverySiteFailed_data();
    void retryBoxAfterEverySiteFailed();
    void retryStartsANewPass();
    void unusableDocuments_data();
    void unusableDocuments();
    void announcesANewerVersion();
    void siteWithoutAnEntryDocumentIsSkipped_data();
    void siteWithoutAnEntryDocumentIsSkipped();

private:
    QStringList sites(const QStringList &placeholders) const;

    QTemporaryDir m_home;
    DemoServiceProcess m_live;
    DemoServiceProcess m_broken;
    // A base URL on a free local port where nothing listens here, so connecting to it is refused.
    QString m_refused;
};

void GatewayDiscoveryTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QString error;
    QVERIFY2(m_live.start({}, &error), qPrintable(error));
    QVERIFY2(m_broken.start({}, &error), qPrintable(error));
    m_refused = QStringLiteral("http://127.0.0.1:%1").arg(freeLocalPort());
}

void GatewayDiscoveryTest::init()
{
    // The nulls clear any entry document, gateway list or redirect a previous row installed.
    const QJsonObject healthy{{QStringLiteral("fail_status"), 0},
                              {QStringLiteral("entry_document"), QJsonValue::Null},
                              {QStringLiteral("gateways"), QJsonValue::Null},
                              {QStringLiteral("entry_redirect"), QJsonValue::Null}};
    QVERIFY(m_live.control(healthy));
    QVERIFY(m_broken.control(healthy));
}

// Substitutes placeholders in every entry. For example, "{live}" becomes m_live.baseUrl(), and an
// empty entry stays empty.
QStringList GatewayDiscoveryTest::sites(const QStringList &placeholders) const
{
    QStringList expanded;
    for (QString site : placeholders) {
        site.replace(QStringLiteral("{live}"), m_live.baseUrl());
        site.replace(QStringLiteral("{broken}"), m_broken.baseUrl());
        site.replace(QStringLiteral("{refused}"), m_refused);
        expanded.append(site);
    }
    return expanded;
}

void GatewayDiscoveryTest::triesSitesInOrderAndSwapsTheAnsweringOneToTheFront_data()
{
    QTest::addColumn<QStringList>("siteList");
    QTest::addColumn<QJsonObject>("brokenSwitches");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<int>("brokenFetches");

    // Worked case: [refused, broken, live] with index 2 answering swaps with index 0, giving
    // [live, broken, refused]. The middle entry stays put, so the list is swapped, not rotated.
    QTest::newRow("third of three answers")
        << QStringList{"{refused}", "{broken}", "{live}"} << failEntryWith(404)
        << QStringList{"{live}", "{broken}", "{refused}"} << 1;
    QTest::newRow("empty middle entry is tried as the bare path")
        << QStringList{"{refused}", "", "{live}"} << QJsonObject() << QStringList{"{live}", "", "{refused}"} << 0;
    QTest::newRow("HTTP 200 with a code counts as failure")
        << QStringList{"{broken}", "{live}"} << failEntryWith(200) << QStringList{"{live}", "{broken}"} << 1;
    // What answers in place of the document (a captive portal's page, a parked domain,
    // a document that names no gateway) is a failed fetch like any other.
    QTest::newRow("a web page instead of the document counts as failure")
        << QStringList{"{broken}", "{live}"} << QJsonObject{{"entry_redirect", "{base}/"}}
        << QStringList{"{live}", "{broken}"} << 1;
    QTest::newRow("a document without api_gateway counts as failure")
        << QStringList{"{broken}", "{live}"} << QJsonObject{{"entry_document", QJsonObject{{"hello", "世界"}}}}
        << QStringList{"{live}", "{broken}"} << 1;
    QTest::newRow("first answers, nothing moves")
        << QStringList{"{live}", "{broken}"} << failEntryWith(404) << QStringList{"{live}", "{broken}"} << 0;
}

void GatewayDiscoveryTest::triesSitesInOrderAndSwapsTheAnsweringOneToTheFront()
{
    QFETCH(QStringList, siteList);
    QFETCH(QJsonObject, brokenSwitches);
    QFETCH(QStringList, stored);
    QFETCH(int, brokenFetches);
    // An empty object leaves broken healthy.
    if (!brokenSwitches.isEmpty())
        QVERIFY(m_broken.control(brokenSwitches));
    const int brokenFetchesBefore = entryFetches(m_broken);
    startFresh(sites(siteList));
    // Created before the window, so any box raised during discovery is counted.
    ModalAnswerer answerer;

    LoginWindowHandle window;
    // Until discovery ends, both buttons are disabled and show waiting texts.
    QCOMPARE(button(window, "login_button")->text(), QStringLiteral("正在检测"));
    QVERIFY(!button(window, "login_button")->isEnabled());
    QCOMPARE(button(window, "try_free_button")->text(), QStringLiteral("请稍等"));
    QVERIFY(!button(window, "try_free_button")->isEnabled());

    QVERIFY(window.waitUntilReady());
    QCOMPARE(answerer.answeredCount(), 0);
    // The adopted base is the API gateway named in live's document, not the site URL itself.
    QCOMPARE(apiBaseUrl(), m_live.apiBaseUrl());
    QCOMPARE(settingString(QStringLiteral("checkBaseUrl")), sites(stored).join(QLatin1Char(',')));
    // Sites after the answering one are not asked at all.
    QCOMPARE(entryFetches(m_broken) - brokenFetchesBefore, brokenFetches);
}

void GatewayDiscoveryTest::retryBoxAfterEverySiteFailed_data()
{
    QTest::addColumn<QStringList>("siteList");
    QTest::addColumn<QJsonObject>("brokenSwitches");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");

    // The title separates an HTTP error status from every other failure, and the detail line names
    // the cause.
    QTest::newRow("last site answers HTTP 404")
        << QStringList{"{refused}", "{broken}"} << failEntryWith(404) << QStringLiteral("登录入口不可用")
        << kServerErrorParagraph + QStringLiteral("\n\n详情：HTTP 404") + kClosingLine;
    QTest::newRow("last site does not answer")
        << QStringList{"{broken}", "{refused}"} << failEntryWith(404) << QStringLiteral("无法连接登录入口")
        << kNoAnswerParagraph + QStringLiteral("\n\n详情：连接被拒绝") + kClosingLine;
    QTest::newRow("last site answers a page that is no entry document")
        << QStringList{"{refused}", "{broken}"} << QJsonObject{{"entry_redirect", "{base}/"}}
        << QStringLiteral("无法连接登录入口")
        << kOtherParagraph
               + QStringLiteral("\n\n详情：入口地址返回的内容不是登录入口文件（可能是网络的登录页面或已停用的域名）")
               + kClosingLine;
    QTest::newRow("last site answers 200 with a code below 400")
        << QStringList{"{broken}"} << failEntryWith(200) << QStringLiteral("无法连接登录入口")
        << kOtherParagraph + QStringLiteral("\n\n详情：demo failure") + kClosingLine;
}

void GatewayDiscoveryTest::retryBoxAfterEverySiteFailed()
{
    QFETCH(QStringList, siteList);
    QFETCH(QJsonObject, brokenSwitches);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QVERIFY(m_broken.control(brokenSwitches));
    startFresh(sites(siteList));
    // Snapshot to show a failed pass leaves the stored list as it was.
    const QString storedBefore = settingString(QStringLiteral("checkBaseUrl"));
    ModalAnswerer answerer;
    // The answer is queued before the window exists, because the box can appear as soon as
    // discovery fails.
    answerer.answerNext(QStringLiteral("退出"));

    LoginWindowHandle window;
    QSignalSpy closed(window.window.data(), &LoginWindow::loginWindowClosed);
    // The timeout covers trying every site, including the refused one.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
    QCOMPARE(answerer.last().title, title);
    QCOMPARE(answerer.last().text, text);
    QCOMPARE(answerer.last().buttons.count(QStringLiteral("重试")), 1);
    QCOMPARE(answerer.last().buttons.count(QStringLiteral("退出")), 1);

    // "退出" closes the window, which goes away on its own.
    QTRY_VERIFY(!window.window);
    QCOMPARE(closed.count(), 1);
    // No gateway was adopted.
    QVERIFY(apiBaseUrl().isEmpty());
    QCOMPARE(settingString(QStringLiteral("checkBaseUrl")), storedBefore);
}

void GatewayDiscoveryTest::retryStartsANewPass()
{
    QVERIFY(m_broken.control(failEntryWith(503)));
    startFresh(sites({"{broken}", "{refused}"}));
    const int fetchesBefore = entryFetches(m_broken);
    ModalAnswerer answerer;
    // Two queued answers: retry after the first pass, quit after the second, so two boxes mean two
    // full passes.
    answerer.answerNext(QStringLiteral("重试"));
    answerer.answerNext(QStringLiteral("退出"));

    LoginWindowHandle window;
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 2, 20000);
    QTRY_VERIFY(!window.window);
    // Each pass starts again at the first site and tries every site once.
    QCOMPARE(entryFetches(m_broken) - fetchesBefore, 2);
    // Both passes end on the same failing last site, so the texts match.
    QCOMPARE(answerer.seen().at(0).text, answerer.seen().at(1).text);
}

void GatewayDiscoveryTest::unusableDocuments_data()
{
    QTest::addColumn<QString>("switchName");
    QTest::addColumn<QJsonValue>("switchValue");
    QTest::addColumn<QString>("boxText");   // empty: no box
    QTest::addColumn<bool>("gatewayAdopted");

    // With no gateway in the array, an error box appears, no gateway is adopted and the list keeps
    // its order.
    QTest::newRow("empty api_gateway")
        << "entry_document" << QJsonValue(QJsonObject{{"api_gateway", QJsonArray()}})
        << QStringLiteral("\t没有可用站点，请稍后重试。\t\n") << false;
    // An array holding only an empty string is also unusable, and the box shows the document
    // itself.
    QTest::newRow("only an empty gateway")
        << "entry_document" << QJsonValue(QJsonObject{{"api_gateway", QJsonArray{""}}})
        << QStringLiteral("{\"api_gateway\":[\"\"]}") << false;
    // The number is passed over and the next entry adopted, with no box.
    QTest::newRow("a number before a usable gateway is skipped")
        << "gateways" << QJsonValue(QJsonArray{5, "{base}/clients/"}) << QString() << true;
}

void GatewayDiscoveryTest::unusableDocuments()
{
    QFETCH(QString, switchName);
    QFETCH(QJsonValue, switchValue);
    QFETCH(QString, boxText);
    QFETCH(bool, gatewayAdopted);
    QVERIFY(m_live.control({{switchName, switchValue}}));
    startFresh(sites({"{broken}", "{live}"}));
    QVERIFY(m_broken.control(failEntryWith(404)));
    ModalAnswerer answerer;

    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // An empty boxText means no box may appear.
    if (boxText.isEmpty()) {
        QCOMPARE(answerer.answeredCount(), 0);
    } else {
        QTRY_COMPARE(answerer.answeredCount(), 1);
        QCOMPARE(answerer.last().title, QStringLiteral("错误"));
        QCOMPARE(answerer.last().text, boxText);
    }
    QCOMPARE(apiBaseUrl(), gatewayAdopted ? m_live.apiBaseUrl() : QString());
    // The site list is only rewritten once a document brought a usable gateway.
    const QStringList expected = gatewayAdopted ? sites({"{live}", "{broken}"}) : sites({"{broken}", "{live}"});
    QCOMPARE(settingString(QStringLiteral("checkBaseUrl")), expected.join(QLatin1Char(',')));
}

void GatewayDiscoveryTest::announcesANewerVersion()
{
    // The document names live's gateway plus a newer version than the running 6.2.1 and a download
    // URL.
    QVERIFY(m_live.control({{QStringLiteral("entry_document"),
                             QJsonObject{{"api_gateway", QJsonArray{m_live.apiBaseUrl()}},
                                         {"windows_client_ver", "6.3.0"},
                                         {"windows_client_download_url", "https://example.org/download"}}}}));
    startFresh({m_live.baseUrl()});

    LoginWindowHandle window;
    QVERIFY(window.waitUntilReady());
    // The download dialog is a child of the login window and is already shown once discovery is
    // ready.
    auto *dialog = window->findChild<DialogDownload *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(child<QLabel>(dialog, "title_text")->text(), QStringLiteral("版本升级"));
    QCOMPARE(child<QLabel>(dialog, "message_text")->text(),
             QStringLiteral("发现新版本 6.3.0，当前版本为 6.2.1。点击“前往下载”在浏览器中下载。"));
    QCOMPARE(dialog->downloadUrl(), QStringLiteral("https://example.org/download"));
    // The announcement does not stop the gateway from being adopted.
    QCOMPARE(apiBaseUrl(), m_live.apiBaseUrl());
}

void GatewayDiscoveryTest::siteWithoutAnEntryDocumentIsSkipped_data()
{
    QTest::addColumn<CannedAnswer>("firstSite");
    QTest::addColumn<bool>("secondSiteLive");

    // Each canned body stands for a first-site answer that is not an entry document.
    // secondSiteLive chooses whether the live site follows it.
    const CannedAnswer portal = CannedAnswer::text("<html><body>Sign in to the hotel Wi-Fi</body></html>");
    const CannedAnswer refusal = CannedAnswer::json(R"({"code":4004,"message":"token"})");
    const CannedAnswer stranger = CannedAnswer::json(R"({"status":"parked"})");
    QTest::newRow("captive portal, then a live site") << portal << true;
    QTest::newRow("refused token, then a live site") << refusal << true;
    QTest::newRow("JSON of another kind, then a live site") << stranger << true;
    QTest::newRow("captive portal only") << portal << false;
}

// A site that answers the entry path with something else (a hotel's sign-in page, a
// parked domain) is one more failed site: the next one is asked, and only when no site
// gave a document does the user see a box.
void GatewayDiscoveryTest::siteWithoutAnEntryDocumentIsSkipped()
{
    QFETCH(CannedAnswer, firstSite);
    QFETCH(bool, secondSiteLive);
    CannedHttpServer canned;
    QVERIFY(canned.start());
    // One answer is queued for the entry path, and the canned server's root serves as the site.
    canned.enqueue(kEntryPath, firstSite);
    startFresh(secondSiteLive ? QStringList{canned.url(QString()), m_live.baseUrl()}
                              : QStringList{canned.url(QString())});
    ModalAnswerer answerer;
    answerer.answerNext(QStringLiteral("退出"));

    LoginWindowHandle window;
    // With only the canned site, the retry box appears, the queued quit answer closes the window,
    // and no base is adopted.
    if (!secondSiteLive) {
        QTRY_COMPARE_WITH_TIMEOUT(answerer.answeredCount(), 1, 15000);
        QVERIFY(answerer.last().buttons.contains(QStringLiteral("重试")));
        QTRY_VERIFY(!window.window);
        QVERIFY(apiBaseUrl().isEmpty());
        return;
    }
    QVERIFY(window.waitUntilReady());
    QCOMPARE(answerer.answeredCount(), 0);
    QCOMPARE(apiBaseUrl(), m_live.apiBaseUrl());
    // The live site moved in front of the canned one.
    QCOMPARE(settingString(QStringLiteral("checkBaseUrl")),
             QStringList({m_live.baseUrl(), canned.url(QString())}).join(QLatin1Char(',')));

    // A full sign-in through the adopted gateway, with no box on the way.
    window.fill(QStringLiteral("demo@example.com"), QStringLiteral("demo1234"));
    QSignalSpy succeeded(window.window.data(), &LoginWindow::loginSucceed);
    button(window, "login_button")->click();
    QVERIFY(succeeded.wait(15000));
    QCOMPARE(answerer.answeredCount(), 0);
}

WINDOW_TEST_MAIN(GatewayDiscoveryTest)
#include "tst_gatewaydiscovery.moc"
