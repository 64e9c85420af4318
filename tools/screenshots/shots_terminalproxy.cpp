/*
 * Shoots the main panel's menu, the terminal proxy note and the copy confirmation.
 * XDG_CURRENT_DESKTOP is set to XFCE and the note's shown-key is removed before the panel exists,
 * so the note can appear on this run. The session comes from a login result built in place, with
 * no service answering. Both the environment and the settings are restored at the end.
 */
#include "service/session.h"
#include "service/settings.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/mainpanel.h"
#include "ui/terminalproxyadvice.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QTest>

#include <memory>

namespace {

void waitForBoxToComeAndGo()
{
    // Waits up to 5 s for a box and, only if one came, up to 5 s more for it to go. The results
    // are ignored because captureModal reports a missing box itself.
    if (QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000))
        (void)QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000);
}

// The panel's menu with the entry that copies the terminal lines, the note a desktop
// without proxy settings gets after its first connection, and the copy's confirmation.
void shootTerminalProxy(ShotSession &session)
{
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    // The old value was saved just above so that it can be put back at the end.
    qputenv("XDG_CURRENT_DESKTOP", "XFCE");
    // Removing the key lets the note show even if an earlier run recorded it as shown.
    applicationSettings().remove(TerminalProxyAdvice::noteShownKey());

    resetSession();
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    const QJsonObject node{{QStringLiteral("id"), 1}, {QStringLiteral("servernameCN"), QStringLiteral("日本 东京")},
                           {QStringLiteral("servernameEN"), QStringLiteral("jp-tyo")}, {QStringLiteral("isValid"), 1}};
    const QJsonObject user{{QStringLiteral("user_id"), 1001}, {QStringLiteral("vip_level"), 3},
                           {QStringLiteral("name"), QStringLiteral("alice.wang@example.com")},
                           {QStringLiteral("period"), QStringLiteral("2099-12-31")}, {QStringLiteral("vip"), QStringLiteral("永久会员")}};
    applyLoginResult({{QStringLiteral("results"),
                       QJsonObject{{QStringLiteral("ips"), QJsonArray{node}}, {QStringLiteral("user_info"), user}}}});
    const auto panel = std::make_unique<MainPanel>();
    panel->startSession();
    (void)QTest::qWaitForWindowExposed(panel.get());

    auto *menu = panel->menuBar()->findChild<QMenu *>(QStringLiteral("menu"));
    // popup() does not block, so the menu stays open below the menu bar while it is captured.
    menu->popup(panel->mapToGlobal(panel->menuBar()->geometry().bottomLeft()));
    session.capture(menu, QStringLiteral("terminal-proxy-menu"));
    menu->hide();

    // What the panel does when its engine reports the connection.
    auto *advice = panel->findChild<TerminalProxyAdvice *>();
    // The call runs inside captureModal's open function, so its poll can save and dismiss the box
    // this call shows.
    session.captureModal(QStringLiteral("terminal-proxy-note"), [advice] {
        advice->connectionEstablished();
        waitForBoxToComeAndGo();
    });
    session.captureModal(QStringLiteral("terminal-proxy-copied"), [advice] {
        advice->copyShellLines();
        waitForBoxToComeAndGo();
    });

    panel->hide();
    resetSession();
    // Removed again so this run's note does not hold back later runs.
    applicationSettings().remove(TerminalProxyAdvice::noteShownKey());
    qputenv("XDG_CURRENT_DESKTOP", desktop);
}

const ShotRegistration registration("terminal-proxy", &shootTerminalProxy);

} // namespace
