// The announcements ticker of the main panel: the list from the demo service, the
// scrolling tick by tick, and the link behind the button.
#include "ui/mainpanel.h"

#include "service/demoserviceprocess.h"
#include "service/serviceanswer.h"
#include "service/session.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowfixture.h"
#include "support/testenvironment.h"
#include "ui/support/windowtestmain.h"

#include <QApplication>
#include <QAction>
#include <QJsonArray>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimerEvent>
#include <QtTest>

#include <memory>

namespace {

const QString kLeadIn(20, QLatin1Char(' '));

QJsonObject newsAnswer(const QJsonArray &results)
{
    return {{QStringLiteral("code"), 200}, {QStringLiteral("results"), results}};
}

QJsonObject newsAnswer(const QJsonArray &results, const QString &url)
{
    QJsonObject answer = newsAnswer(results);
    answer.insert(QStringLiteral("url"), url);
    return answer;
}

} // namespace

class NewsTickerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sessionShowsTheServiceAnnouncements();
    void scrollsEachAnnouncementThenTheNext();
    void firstAnswerShowsOneLine_data();
    void firstAnswerShowsOneLine();
    void emptyOrFailedAnswerChangesNothing();
    void linkIsKeptAndOpenedOnlyForWebUrls();
    void reloginStopsTheTicker();

private:
    void signInAndOpen();
    QString newsText() const { return m_panel->findChild<QPushButton *>(QStringLiteral("news_button"))->text(); }
    // One tick of the ticker timer, delivered at once.
    QString tick()
    {
        QTimerEvent event(m_panel->tickerTimerId());
        QCoreApplication::sendEvent(m_panel.get(), &event);
        return newsText();
    }

    QTemporaryDir m_home;
    DemoServiceProcess m_demo;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<ModalAnswerer> m_answerer;
    OpenedUrlRecorder m_opened;
};

void NewsTickerTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(isolateWithEventLog(m_home));
    QString error;
    QVERIFY2(m_demo.start({}, &error), qPrintable(error));
    m_opened.takeOverUsualSchemes();
}

void NewsTickerTest::init()
{
    m_answerer = std::make_unique<ModalAnswerer>();
    m_opened.clear();
    resetSession();
    QVERIFY(m_demo.control({{QStringLiteral("announcements"), QJsonValue::Null},
                            {QStringLiteral("announcement_url"), QJsonValue::Null}}));
    m_panel = std::make_unique<MainPanel>();
}

void NewsTickerTest::cleanup()
{
    m_panel.reset();
    m_answerer.reset();
    for (QWidget *window : QApplication::topLevelWidgets())
        delete window;
    resetSession();
}

void NewsTickerTest::signInAndOpen()
{
    const Answer answer = signInAtDemoService(m_demo);
    QCOMPARE(answer.code, 200);
    applyLoginResult(answer.json);
    m_panel->startSession();
    QVERIFY(m_panel->tickerTimerId() != 0);
}

void NewsTickerTest::sessionShowsTheServiceAnnouncements()
{
    QVERIFY(m_demo.control({{QStringLiteral("announcements"), QJsonArray{QStringLiteral("维护通知：\n今晚升级。")}},
                            {QStringLiteral("announcement_url"), QStringLiteral("{base}/news?id=7")}}));
    signInAndOpen();
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->property("newsClickUrl").toString(), m_demo.baseUrl() + QStringLiteral("/news?id=7"), 10000);
    QVERIFY(newsText().contains(QStringLiteral("今晚升级。")));
    QVERIFY(!newsText().contains(QLatin1Char('\n')));

    // The request names the user and carries the session's token.
    bool asked = false;
    for (const QJsonValue &value : m_demo.state().value(QStringLiteral("requests")).toArray()) {
        const QJsonObject request = value.toObject();
        if (request.value(QStringLiteral("path")).toString() == QStringLiteral("/clients/app/announcement")) {
            QCOMPARE(request.value(QStringLiteral("query")).toString(), QStringLiteral("user_id=%1").arg(userId()));
            QCOMPARE(request.value(QStringLiteral("authorization")).toString(), token());
            asked = true;
        }
    }
    QVERIFY(asked);

    m_panel->findChild<QPushButton *>(QStringLiteral("news_button"))->click();
    QCOMPARE(m_opened.urls(), QList<QUrl>{QUrl(m_demo.baseUrl() + QStringLiteral("/news?id=7"))});
}

void NewsTickerTest::scrollsEachAnnouncementThenTheNext()
{
    signInAndOpen();
    if (QTest::currentTestFailed())
        return;
    const QString a = QStringLiteral("第一条\n公告");
    const QString b = QStringLiteral("B2");
    m_panel->getNewsRespons(newsAnswer({a, b}), 200);

    // The scrolling position carries over from earlier sessions, so the sequence is read
    // from the moment A enters.
    const QString aLine = kLeadIn + QStringLiteral("第一条公告");
    const QString bLine = kLeadIn + b;
    int guard = 0;
    while (tick() != QLatin1Char(' ') + aLine)
        QVERIFY(++guard < 500);

    QStringList expected;
    for (int position = 1; position <= aLine.size(); ++position)
        expected << QLatin1Char(' ') + aLine.mid(position);
    expected << QStringLiteral(" "); // A is gone; the single space stays a second tick
    for (int position = 0; position <= bLine.size(); ++position)
        expected << QLatin1Char(' ') + bLine.mid(position);
    expected << QStringLiteral(" ") << QStringLiteral(" "); // after B, three ticks in all
    expected << QLatin1Char(' ') + aLine;

    QStringList shown;
    for (int i = 0; i < expected.size(); ++i)
        shown << tick();
    QCOMPARE(shown, expected);
    QCOMPARE(shown.at(aLine.size() - 1), QStringLiteral(" "));
    QCOMPARE(shown.at(aLine.size()), QStringLiteral(" "));
    QCOMPARE(shown.at(aLine.size() + 1), QLatin1Char(' ') + bLine);
}

void NewsTickerTest::firstAnswerShowsOneLine_data()
{
    QTest::addColumn<QJsonArray>("results");
    QTest::addColumn<QString>("shown");
    QTest::newRow("line breaks removed") << QJsonArray{QStringLiteral("一\n二\n\n三"), QStringLiteral("x")}
                                         << QStringLiteral("一二三");
    QTest::newRow("not a text") << QJsonArray{42} << QString();
}

void NewsTickerTest::firstAnswerShowsOneLine()
{
    QFETCH(QJsonArray, results);
    QFETCH(QString, shown);
    m_panel->getNewsRespons(newsAnswer(results), 200);
    QCOMPARE(newsText(), shown);
}

void NewsTickerTest::emptyOrFailedAnswerChangesNothing()
{
    m_panel->getNewsRespons(newsAnswer({QStringLiteral("旧公告")}, QStringLiteral("https://old.example/")), 200);
    QCOMPARE(newsText(), QStringLiteral("旧公告"));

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

    for (const QString &unsafe : {QStringLiteral("javascript:alert(1)"), QStringLiteral("file:///etc/passwd"),
                                  QStringLiteral("https://news.example/\nx"), QStringLiteral("https://u:p@news.example/")}) {
        m_panel->getNewsRespons(newsAnswer({QStringLiteral("三")}, unsafe), 200);
        news->click();
    }
    QCOMPARE(m_opened.urls().size(), 1);
}

void NewsTickerTest::reloginStopsTheTicker()
{
    signInAndOpen();
    if (QTest::currentTestFailed())
        return;
    m_panel->findChild<QAction *>(QStringLiteral("menu_relogin"))->trigger();
    QCOMPARE(m_panel->tickerTimerId(), 0);
}

WINDOW_TEST_MAIN(NewsTickerTest)
#include "tst_newsticker.moc"
