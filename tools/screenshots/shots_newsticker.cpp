/*
 * Renders the news ticker at the bottom of the main panel without waiting on real time. A user
 * with one node is signed in through the global session, the announcements are passed straight to
 * getNewsRespons, and the ticker is advanced by timer events that the code sends itself. Each
 * picture is then taken with captureNow right after a known number of ticks. The session is reset
 * at the end.
 */
#include "service/session.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/mainpanel.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTimerEvent>

#include <memory>

namespace {

// Each call sends a QTimerEvent carrying the panel's ticker timer id synchronously, so the panel
// handles one tick per event with no delay in between.
void tick(MainPanel *panel, int times)
{
    for (int i = 0; i < times; ++i) {
        QTimerEvent event(panel->tickerTimerId());
        QCoreApplication::sendEvent(panel, &event);
    }
}

// The bottom of the main panel with an announcement as it arrives, and while it scrolls in
// and out of the button.
void shootNewsTicker(ShotSession &session)
{
    resetSession();
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    const QJsonObject user{{QStringLiteral("user_id"), 1001}, {QStringLiteral("vip_level"), 3},
                           {QStringLiteral("name"), QStringLiteral("alice.wang@example.com")},
                           {QStringLiteral("period"), QStringLiteral("2099-12-31")},
                           {QStringLiteral("vip"), QStringLiteral("VIP会员")}};
    const QJsonObject node{{QStringLiteral("id"), 1}, {QStringLiteral("servernameCN"), QStringLiteral("香港 01")},
                           {QStringLiteral("servernameEN"), QStringLiteral("hk")}, {QStringLiteral("isValid"), 1},
                           {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")}};
    applyLoginResult({{QStringLiteral("results"),
                       QJsonObject{{QStringLiteral("ips"), QJsonArray{node}}, {QStringLiteral("user_info"), user}}}});

    auto panel = std::make_unique<MainPanel>();
    panel->startSession();
    // Two announcements, the second containing a line break.
    panel->getNewsRespons({{QStringLiteral("code"), 200},
                           {QStringLiteral("url"), QStringLiteral("https://www.brallenvox.com/news")},
                           {QStringLiteral("results"),
                            QJsonArray{QStringLiteral("欢迎使用 Brallenvox 演示服务。"),
                                       QStringLiteral("这是第二条公告：\n演示服务的所有数据都只保存在内存中。")}}},
                          200);
    session.captureNow(panel.get(), QStringLiteral("news-ticker-arrived"));
    // Run the ticker from the start of the first announcement.
    const QString firstEnters = QString(21, QLatin1Char(' ')) + QStringLiteral("欢");
    QWidget *news = panel->findChild<QWidget *>(QStringLiteral("news_button"));
    // Ticks until the button text begins that way, at most 200 times, so later tick counts are
    // measured from the same starting point on every run.
    for (int guard = 0; guard < 200 && !news->property("text").toString().startsWith(firstEnters); ++guard)
        tick(panel.get(), 1);
    // Counted from that starting point, the three later pictures come 12, 34 and 50 ticks in.
    tick(panel.get(), 12);
    session.captureNow(panel.get(), QStringLiteral("news-ticker-entering"));
    tick(panel.get(), 22);
    session.captureNow(panel.get(), QStringLiteral("news-ticker-leaving"));
    tick(panel.get(), 16);
    session.captureNow(panel.get(), QStringLiteral("news-ticker-second-without-line-break"));
    panel->hide();
    // Leaves no signed-in user behind for later windows.
    resetSession();
}

const ShotRegistration registration("news-ticker", &shootNewsTicker);

} // namespace
