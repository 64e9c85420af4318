/*
 * Renders the main panel for several user records, its node list, about box and close notice, and
 * then real connection states over the real core against local trojan servers from LocalTestNode.
 * openSession applies a login answer and restarts the panel's session, so a single panel shows
 * each user record in turn. Connection states are captured by a stateChanged handler with
 * captureNow at the moment they occur. Recovery then runs on a second panel and a second set of
 * servers. If the first servers do not start, only the pictures that need no connection are
 * produced.
 */
#include "proxy/enginetesting.h"
#include "service/session.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"
#include "tools/screenshots/shotregistry.h"
#include "tools/screenshots/shotsession.h"
#include "ui/mainpanel.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QDialog>
#include <QJsonArray>
#include <QMetaEnum>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// The id and name stay the same in every record; only level, period and label change between
// pictures.
QJsonObject userRecord(int vipLevel, const QString &period, const QString &label)
{
    return {{QStringLiteral("user_id"), 1001}, {QStringLiteral("vip_level"), vipLevel},
            {QStringLiteral("name"), QStringLiteral("alice.wang@example.com")},
            {QStringLiteral("period"), period}, {QStringLiteral("vip"), label}};
}

void openSession(MainPanel *panel, const QJsonArray &nodes, const QJsonObject &user)
{
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    applyLoginResult({{QStringLiteral("results"),
                       QJsonObject{{QStringLiteral("ips"), nodes}, {QStringLiteral("user_info"), user}}}});
    // startSession runs after the login answer, so the panel picks up the record just applied.
    panel->startSession();
}

// The date relative to today as yyyy-MM-dd; for example inDays(-2) is always two days back, so the
// member-ended picture shows an expired period whenever it is run.
QString inDays(int days)
{
    return QDate::currentDate().addDays(days).toString(QStringLiteral("yyyy-MM-dd"));
}

// Every row of the connection presentation, from a real connection through the real core
// to local trojan servers: each state is saved the moment the panel has shown it.
void shootConnectionStates(ShotSession &session, MainPanel *panel, LocalTestNode &node)
{
    // Holds the states already captured, so each state is saved only the first time the engine
    // enters it; a second entry, such as a later Disconnected, takes no picture. The file name
    // comes from the enum key in lower case, so Connected gives main-panel-state-connected.
    QSet<int> saved;
    const QMetaEnum states = QMetaEnum::fromType<ProxyHelper::State>();
    // The handler refers to saved and session by reference, which is why the connection is kept
    // and cut before the function returns.
    const QMetaObject::Connection recorder = QObject::connect(panel->engine(), &ProxyHelper::stateChanged, panel, [&](ProxyHelper::State state) {
        if (saved.contains(state))
            return;
        saved.insert(state);
        session.captureNow(panel, QStringLiteral("main-panel-state-%1").arg(QString::fromLatin1(states.valueToKey(state)).toLower()));
    });
    // Polls the engine's state for up to 30 s and only warns on a timeout, so the following steps
    // run either way.
    auto waitFor = [panel](ProxyHelper::State state) {
        if (!QTest::qWaitFor([panel, state] { return panel->engine()->state() == state; }, 30000))
            qWarning("the panel never reached %d", int(state));
    };

    // The slot is invoked by name as the button's click: the first call connects and the second
    // disconnects.
    QMetaObject::invokeMethod(panel, "on_service_button_clicked");
    waitFor(ProxyHelper::Connected);
    QMetaObject::invokeMethod(panel, "on_service_button_clicked");
    waitFor(ProxyHelper::Disconnected);

    // A node whose server is gone: the probe fails and the failure box follows.
    node.server(1).stop();
    // Index 1 picks the second node, whose server was just stopped.
    panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->setCurrentIndex(1);
    session.captureModal(QStringLiteral("main-panel-failure-box"), [panel, waitFor] {
        QMetaObject::invokeMethod(panel, "on_service_button_clicked");
        waitFor(ProxyHelper::Failed);
    });
    session.capture(panel, QStringLiteral("main-panel-state-failed-settled"));
    // Cut so that later state changes, such as the disconnect in shootMainPanel, take no pictures
    // and never reach the locals of this function.
    QObject::disconnect(recorder);
}

// True in either final state, whether the engine was stopped or failed.
bool engineStopped(MainPanel *panel)
{
    const ProxyHelper::State state = panel->engine()->state();
    return state == ProxyHelper::Disconnected || state == ProxyHelper::Failed;
}

// A live connection whose node's server dies, on servers of its own: the panel while the
// engine recovers, on the next node, and after the last node died too.
void shootRecovery(ShotSession &session, const QJsonArray &unusable)
{
    // A separate pair of servers, since shootMainPanel's second server is already stopped.
    LocalTestNode node;
    QString error;
    if (!node.start(&error, 2)) {
        qWarning("no local test nodes for the recovery: %s", qPrintable(error));
        return;
    }
    useOnlyTestRoots(node.certificates());
    // The two live nodes first, then the unusable entries after them.
    QJsonArray listed = node.nodes();
    for (const QJsonValue &entry : unusable)
        listed.append(entry);
    ProxyHelper::Options options = localNodeOptions(node, freeLocalPort(), false);
    options.watchIntervalMs = 500;
    const auto panel = std::make_unique<MainPanel>(options);
    openSession(panel.get(), listed, userRecord(3, inDays(86), QStringLiteral("高级会员")));

    // recoveringSaved becomes true only when captureNow reports success, so a failed capture is
    // tried again on the next recoveryStarted. switched holds the moved flag of the last recovered
    // signal.
    bool recoveringSaved = false;
    bool switched = false;
    bool gaveUp = false;
    ProxyHelper *engine = panel->engine();
    QObject::connect(engine, &ProxyHelper::recoveryStarted, panel.get(), [&] {
        if (!recoveringSaved)
            recoveringSaved = session.captureNow(panel.get(), QStringLiteral("main-panel-recovering"));
    });
    QObject::connect(engine, &ProxyHelper::recovered, panel.get(), [&](const Node &, bool moved) { switched = moved; });
    QObject::connect(engine, &ProxyHelper::recoveryFailed, panel.get(), [&] { gaveUp = true; });

    // The pictures before chose the second node, which the panel remembers.
    panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->setCurrentIndex(0);
    QMetaObject::invokeMethod(panel.get(), "on_service_button_clicked");
    if (!QTest::qWaitFor([engine] { return engine->state() == ProxyHelper::Connected; }, 30000)) {
        qWarning("the recovery panel never connected");
        return;
    }
    // Stops the server of the node in use while the connection is live.
    node.server(0).stop();
    // Waits until either signal arrives; if recoveryFailed came first, or the recovery stayed on
    // the same node, no switched picture is taken.
    if (!QTest::qWaitFor([&] { return switched || gaveUp; }, 60000) || !switched) {
        qWarning("the engine did not move to the next node");
        return;
    }
    session.capture(panel.get(), QStringLiteral("main-panel-switched"));

    // With both servers gone, the only other listed node has isValid 0.
    node.server(1).stop();
    // Needs both the failure signal and a final engine state before the picture is taken.
    if (!QTest::qWaitFor([&] { return gaveUp && engineStopped(panel.get()); }, 60000)) {
        qWarning("the engine did not give up");
        return;
    }
    session.capture(panel.get(), QStringLiteral("main-panel-recovery-failed"));
}

void shootMainPanel(ShotSession &session)
{
    // When the variable is unset or empty, the tool's own directory is used.
    if (qEnvironmentVariableIsEmpty("BRALLENVOX_BIN_DIR"))
        qputenv("BRALLENVOX_BIN_DIR", QCoreApplication::applicationDirPath().toLocal8Bit());
    LocalTestNode node;
    QString error;
    // Two servers, so one can be stopped while the other still answers.
    const bool nodesUp = node.start(&error, 2);
    if (nodesUp)
        useOnlyTestRoots(node.certificates());
    const QJsonArray nodes = nodesUp ? node.nodes() : QJsonArray();
    // A node marked isValid 0, appended after the real nodes in both this list and the recovery
    // list.
    const QJsonArray unusable{QJsonObject{{QStringLiteral("id"), 90}, {QStringLiteral("servernameCN"), QStringLiteral("美国 洛杉矶")},
                                          {QStringLiteral("servernameEN"), QStringLiteral("us-lax")}, {QStringLiteral("isValid"), 0}}};
    QJsonArray listed = nodes;
    listed.append(unusable.at(0));

    resetSession();
    const auto panel = std::make_unique<MainPanel>(localNodeOptions(node, freeLocalPort(), false));

    openSession(panel.get(), listed, userRecord(3, inDays(86), QStringLiteral("高级会员")));
    session.capture(panel.get(), QStringLiteral("main-panel-member"));
    // Level 1 with a period 20 days in the past.
    openSession(panel.get(), listed, userRecord(1, inDays(-20), QStringLiteral("免费用户")));
    session.capture(panel.get(), QStringLiteral("main-panel-non-member"));
    openSession(panel.get(), listed, userRecord(3, inDays(3), QStringLiteral("高级会员")));
    session.capture(panel.get(), QStringLiteral("main-panel-member-ending"));
    openSession(panel.get(), listed, userRecord(3, inDays(-2), QStringLiteral("高级会员")));
    session.capture(panel.get(), QStringLiteral("main-panel-member-ended"));
    openSession(panel.get(), listed, userRecord(4, QStringLiteral("2099-12-31"), QStringLiteral("永久会员")));
    session.capture(panel.get(), QStringLiteral("main-panel-long-term"));
    // The popup is opened for the capture and closed again before the modal pictures.
    panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->showPopup();
    session.capture(panel.get(), QStringLiteral("main-panel-node-list"));
    panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->hidePopup();

    session.captureModal(QStringLiteral("main-panel-about-box"),
                         [&panel] { QMetaObject::invokeMethod(panel.get(), "on_menu_about_triggered"); });
    // Without a notification area closing minimises the panel, with a notice once.
    session.captureModal(QStringLiteral("main-panel-close-notice"), [&panel] {
        // Waits up to 5 s for a modal notice to appear and, if it does, up to 5 s more for it to
        // go.
        panel->close();
        if (QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000))
            (void)QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 5000);
    });
    // Brings the panel back after the close above.
    panel->showNormal();

    // Without servers, no picture from here on can be taken.
    if (!nodesUp) {
        qWarning("no local test nodes: %s", qPrintable(error));
        return;
    }
    shootConnectionStates(session, panel.get(), node);
    // The recovery panel is started only once this engine has left Stopping, or after 10 s.
    panel->engine()->disconnectFromNode();
    if (!QTest::qWaitFor([&panel] { return panel->engine()->state() != ProxyHelper::Stopping; }, 10000))
        qWarning("the engine did not stop");
    shootRecovery(session, unusable);
    // Leaves no signed-in user behind for later windows.
    resetSession();
}

const ShotRegistration registration("main-panel", &shootMainPanel);

} // namespace
