// The announcements ticker: the scrolling tick by tick, driven with answers directly, and
// on the main panel the list asked of a canned service, the timer and the link behind the
// button.
#include "ui/mainpanel.h"
#include "ui/newsticker.h"

#include "service/cannedhttpserver.h"
#include "service/session.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowfixture.h"
#include "support/testenvironment.h"
#include "ui/support/windowtestmain.h"

#include <QApplication>
#include <QAction>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimerEvent>
#include <QtTest>

#include <memory>

namespace {

// Twenty spaces that lead each announcement into view; every expected scrolling string is this
// lead-in plus the text, shown after one extra space, as in ' ' + line.mid(position).
const QString kLeadIn(20, QLatin1Char(' '));
const QString kAnnouncementPath = QStringLiteral("/clients/app/announcement");

// The answer shape the ticker and the panel adopt: code 200 and a results array of announcement
// texts.
QJsonObject newsAnswer(const QJsonArray &results)
{
    return {{QStringLiteral("code"), 200}, {QStringLiteral("results"), results}};
}

// Adds the "url" key, which the panel keeps as the link behind the news button (its newsClickUrl
// property).
QJsonObject newsAnswer(const QJsonArray &results, const QString &url)
{
    QJsonObject answer = newsAnswer(results);
    answer.insert(QStringLiteral("url"), url);
    return answer;
}

// What the button shows after each of `count` ticks: a tick without text leaves it as it was.
QStringList ticks(NewsTicker &ticker, int count, QString shown = QString())
{
    QStringList seen;
    for (int i = 0; i < count; ++i) {
        // tick() gives an empty optional when the text does not change, so `shown` keeps its
        // earlier value and each entry of `seen` is what the button would show after that tick.
        if (const std::optional<QString> text = ticker.tick())
            shown = *text;
        seen << shown;
    }
    return seen;
}

// Ticks until `line` has just entered whole; false if it never does.
bool tickUntil(NewsTicker &ticker, const QString &line)
{
    // The guard of 500 ticks turns a ticker that never shows the line into a false result instead
    // of an endless loop; an empty optional never equals the wanted string.
    for (int guard = 0; guard < 500; ++guard) {
        if (ticker.tick() == QLatin1Char(' ') + line)
            return true;
    }
    return false;
}

} // namespace

class NewsTickerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scrollsEachAnnouncementThenTheNext();
    void nextSessionContinuesTheScrolling();
    void sessionShowsTheServiceAnnouncements();
    void firstAnswerShowsOneLine_data();
    void firstAnswerShowsOneLine();
    void emptyOrFailedAnswerChangesNothing();
    void linkIsKeptAndOpenedOnlyForWebUrls();
    void reloginStopsTheTicker();

private:
    void signInAndOpen(const QJsonObject &announcements);
    QString newsText() const { return m_panel->findChild<QPushButton *>(QStringLiteral("news_button"))->text(); }
    // One tick of the ticker timer, delivered at once.
    QString tick()
    {
        // Builds a timer event carrying the panel's ticker timer id and sends it synchronously, so
        // each call steps the ticker exactly once without waiting; the panel's real timer still
        // runs alongside.
        QTimerEvent event(m_panel->tickerTimerId());
        QCoreApplication::sendEvent(m_panel.get(), &event);
        return newsText();
    }

    QTemporaryDir m_home;
    CannedHttpServer m_service;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<ModalAnswerer> m_answerer;
    OpenedUrlRecorder m_opened;
};

// Runs once: the home and event log are isolated, the canned service starts, and link opening is
// routed to m_opened so clicks are recorded rather than opened.
void NewsTickerTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(isolateWithEventLog(m_home));
    QVERIFY(m_service.start());
    m_opened.takeOverUsualSchemes();
}

// Each test gets a fresh answerer, session and panel, so a link or text kept by one test cannot
// show up in the next.
void NewsTickerTest::init()
{
    m_answerer = std::make_unique<ModalAnswerer>();
    m_opened.clear();
    resetSession();
    m_panel = std::make_unique<MainPanel>();
}

// Also deletes every top-level window still open, so no window from one test survives into the
// next.
void NewsTickerTest::cleanup()
{
    m_panel.reset();
    m_answerer.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    resetSession();
}

// A signed-in session whose service answers the announcement request with `announcements`.
void NewsTickerTest::signInAndOpen(const QJsonObject &announcements)
{
    const QJsonObject node{{QStringLiteral("id"), 1}, {QStringLiteral("servernameCN"), QStringLiteral("香港")},
                           {QStringLiteral("servernameEN"), QStringLiteral("hk")}, {QStringLiteral("isValid"), 1},
                           {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")}};
    const QJsonObject user{{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), 3},
                           {QStringLiteral("name"), QStringLiteral("alice@example.com")},
                           {QStringLiteral("period"), QStringLiteral("2099-12-31")},
                           {QStringLiteral("vip"), QStringLiteral("高级会员")}};
    const QJsonObject login{{QStringLiteral("code"), 200},
                            {QStringLiteral("results"), QJsonObject{{QStringLiteral("ips"), QJsonArray{node}},
                                                                    {QStringLiteral("user_info"), user}}}};
    // One answer is queued per path: the login answer and then the announcement answer that the
    // session start requests.
    m_service.enqueue(QStringLiteral("/clients/app/getUserInfo"), CannedAnswer::json(QJsonDocument(login).toJson()));
    m_service.enqueue(kAnnouncementPath, CannedAnswer::json(QJsonDocument(announcements).toJson()));
    // The base URL and token must be set before startSession, because the announcement request
    // goes to this server and carries the token and the user_id 7 from the login answer.
    setApiBaseUrl(m_service.url(QStringLiteral("/clients/")));
    applyLoginResult(login);
    setToken(QStringLiteral("t-7"));
    m_panel->startSession();
    // A zero id would mean startSession started no ticker timer.
    QVERIFY(m_panel->tickerTimerId() != 0);
}

void NewsTickerTest::scrollsEachAnnouncementThenTheNext()
{
    NewsTicker ticker;
    const QString a = QStringLiteral("第一条\n公告");
    const QString b = QStringLiteral("B2");
    // adopt returns true for a code-200 answer that carries texts; the line break inside A is
    // dropped when the line is built.
    QVERIFY(ticker.adopt(newsAnswer({a, b}), 200));

    // The scrolling position carries over from earlier sessions, so the sequence is read
    // from the moment A enters.
    const QString aLine = kLeadIn + QStringLiteral("第一条公告");
    const QString bLine = kLeadIn + b;
    // Worked numbers: aLine is 20 spaces plus 5 characters, 25 in all, so the position-25 entry
    // (index 24) is ' ' plus an empty tail, a single space; index 25 repeats that space; index 26
    // is ' ' + bLine entering whole.
    QVERIFY(tickUntil(ticker, aLine));

    QStringList expected;
    for (int position = 1; position <= aLine.size(); ++position)
        expected << QLatin1Char(' ') + aLine.mid(position);
    expected << QStringLiteral(" "); // A is gone; the single space stays a second tick
    for (int position = 0; position <= bLine.size(); ++position)
        expected << QLatin1Char(' ') + bLine.mid(position);
    expected << QStringLiteral(" ") << QStringLiteral(" "); // after B, three ticks in all
    expected << QLatin1Char(' ') + aLine;

    // The starting text is A fully entered, matching where tickUntil stopped.
    const QStringList shown = ticks(ticker, expected.size(), QLatin1Char(' ') + aLine);
    QCOMPARE(shown, expected);
    QCOMPARE(shown.at(aLine.size() - 1), QStringLiteral(" "));
    QCOMPARE(shown.at(aLine.size()), QStringLiteral(" "));
    QCOMPARE(shown.at(aLine.size() + 1), QLatin1Char(' ') + bLine);
}

void NewsTickerTest::nextSessionContinuesTheScrolling()
{
    // Worked numbers: the line is 22 characters; tickUntil stops at position 0 and three more
    // ticks reach position 3.
    const QString line = kLeadIn + QStringLiteral("公告");
    NewsTicker first;
    QVERIFY(first.adopt(newsAnswer({QStringLiteral("公告")}), 200));
    QVERIFY(tickUntil(first, line));
    ticks(first, 3);

    // Signing in again builds the list anew; the scrolling goes on where it was.
    NewsTicker next;
    QVERIFY(next.adopt(newsAnswer({QStringLiteral("公告")}), 200));
    // A new ticker's first tick shows position 4, so the scrolling position outlives the ticker
    // instance that made it.
    QCOMPARE(next.tick(), std::optional<QString>(QLatin1Char(' ') + line.mid(4)));
}

void NewsTickerTest::sessionShowsTheServiceAnnouncements()
{
    signInAndOpen(newsAnswer({QStringLiteral("维护通知：\n今晚升级。")}, QStringLiteral("https://news.example/?id=7")));
    if (QTest::currentTestFailed())
        return;
    // QTRY waits, because the announcement answer arrives asynchronously after startSession.
    QTRY_COMPARE(m_panel->property("newsClickUrl").toString(), QStringLiteral("https://news.example/?id=7"));
    // One line, line break removed. On a slow machine the panel's own timer may already
    // have scrolled it a few steps.
    const QString text = QStringLiteral("维护通知：今晚升级。");
    const QString line = kLeadIn + text;
    const QString shown = newsText();
    // The first answer shows the bare text without the lead-in; if the timer already fired, the
    // text is a space plus some tail of the lead-in line.
    QVERIFY2(shown == text || (shown.startsWith(QLatin1Char(' ')) && line.endsWith(shown.mid(1))), qPrintable(shown));

    // The request names the user and carries the session's token.
    const QList<RecordedRequest> asked = m_service.requestsFor(kAnnouncementPath);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().target, QByteArrayLiteral("/clients/app/announcement?user_id=7"));
    QCOMPARE(asked.first().headers.value("authorization"), QByteArrayLiteral("t-7"));

    // The panel's timer scrolls it through the button.
    int guard = 0;
    // Steps until the whole line has entered; the next tick must then show it one character
    // further on.
    while (tick() != QLatin1Char(' ') + line)
        QVERIFY(++guard < 500);
    QCOMPARE(tick(), QLatin1Char(' ') + line.mid(1));

    // Clicking the button opens the kept link, which m_opened records.
    m_panel->findChild<QPushButton *>(QStringLiteral("news_button"))->click();
    QCOMPARE(m_opened.urls(), QList<QUrl>{QUrl(QStringLiteral("https://news.example/?id=7"))});
}

void NewsTickerTest::firstAnswerShowsOneLine_data()
{
    QTest::addColumn<QJsonArray>("results");
    QTest::addColumn<QString>("shown");
    // Line breaks, including the empty line, are removed, and only the first result is shown on
    // the first answer.
    QTest::newRow("line breaks removed") << QJsonArray{QStringLiteral("一\n二\n\n三"), QStringLiteral("x")}
                                         << QStringLiteral("一二三");
    // A result that is not a string leaves the button empty.
    QTest::newRow("not a text") << QJsonArray{42} << QString();
}

void NewsTickerTest::firstAnswerShowsOneLine()
{
    QFETCH(QJsonArray, results);
    QFETCH(QString, shown);
    // Feeds the answer and the HTTP status straight to the panel, with no request involved.
    m_panel->getNewsRespons(newsAnswer(results), 200);
    QCOMPARE(newsText(), shown);
}

void NewsTickerTest::emptyOrFailedAnswerChangesNothing()
{
    m_panel->getNewsRespons(newsAnswer({QStringLiteral("旧公告")}, QStringLiteral("https://old.example/")), 200);
    QCOMPARE(newsText(), QStringLiteral("旧公告"));

    // In turn: an empty results array, a status of 0 with a message, an answer without results,
    // and a code-200 body under status 4001; none of them replaces the text or the link.
    m_panel->getNewsRespons(newsAnswer({}, QStringLiteral("https://new.example/")), 200);
    m_panel->getNewsRespons({{QStringLiteral("code"), 0}, {QStringLiteral("message"), QStringLiteral("连接超时")}}, 0);
    m_panel->getNewsRespons({{QStringLiteral("code"), 200}, {QStringLiteral("url"), QStringLiteral("https://x.example/")}}, 200);
    m_panel->getNewsRespons(newsAnswer({QStringLiteral("别的")}, QStringLiteral("https://other.example/")), 4001);
    QCOMPARE(newsText(), QStringLiteral("旧公告"));
    QCOMPARE(m_panel->property("newsClickUrl").toString(), QStringLiteral("https://old.example/"));
}

void NewsTickerTest::linkIsKeptAndOpenedOnlyForWebUrls()
{
    QPushButton *news = m_panel->findChild<QPushButton *>(QStringLiteral("news_button"));
    news->click(); // no link yet
    QVERIFY(m_opened.urls().isEmpty());

    m_panel->getNewsRespons(newsAnswer({QStringLiteral("一")}, QStringLiteral("https://news.example/a")), 200);
    m_panel->getNewsRespons(newsAnswer({QStringLiteral("二")}), 200); // no "url": the old link stays
    news->click();
    QCOMPARE(m_opened.urls(), QList<QUrl>{QUrl(QStringLiteral("https://news.example/a"))});

    // Each of these links, a javascript scheme, a file scheme, an https link with a line break,
    // and one with user info, is refused: it neither replaces the kept link nor gets opened, so
    // the count stays at the one earlier opening.
    for (const QString &unsafe : {QStringLiteral("javascript:alert(1)"), QStringLiteral("file:///etc/passwd"),
                                  QStringLiteral("https://news.example/\nx"), QStringLiteral("https://u:p@news.example/")}) {
        m_panel->getNewsRespons(newsAnswer({QStringLiteral("三")}, unsafe), 200);
        news->click();
    }
    QCOMPARE(m_opened.urls().size(), 1);
}

void NewsTickerTest::reloginStopsTheTicker()
{
    signInAndOpen(newsAnswer({QStringLiteral("公告")}));
    if (QTest::currentTestFailed())
        return;
    // Re-login must stop the ticker; an id of zero means no timer is running.
    m_panel->findChild<QAction *>(QStringLiteral("menu_relogin"))->trigger();
    QCOMPARE(m_panel->tickerTimerId(), 0);
}

WINDOW_TEST_MAIN(NewsTickerTest)
#include "tst_newsticker.moc"
