// A live connection whose node's server dies, through the real windows, the real core and
// real trojan servers: the panel says it is recovering, ends on the next node (or keeps to
// the chosen one when the user said so), or tells once that it gave up; the desktop's
// proxy store (GSettings in a private home) is right at every step. A wake-up, announced
// by the login manager played on a private system bus (with-system-bus.sh), checks the
// connection at once and leaves a healthy one alone.
#include "ui/mainpanel.h"
#include "ui/connectionbutton.h"

#include "log/eventlog.h"
#include "proxy/enginetesting.h"
#include "proxy/proxysettingsfixture.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/eventlogreader.h"
#include "support/localtestnode.h"
#include "support/systembusstandin.h"
#include "support/testenvironment.h"
#include "ui/support/flowhome.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/panelprobe.h"
#include "ui/support/windowtestmain.h"

#include <QAction>
#include <QComboBox>
#include <QDBusConnection>
#include <QDate>
#include <QJsonArray>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// What the user sees of the connection and what the desktop's programs read, at one moment.
struct Step
{
    QString event;
    QString status;
    QString hint;
    int look = 0;
    QStringList store;
};

} // namespace

class RecoveryFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void killedServerEndsOnTheNextNode();
    void noNodeLeftIsToldOnce();
    void keepingToTheChosenNodeNeverMoves();
    void wakingUpChecksAHealthyConnectionOnly();

private:
    // A panel signed in with `servers` trojan servers as its nodes, connected to the first.
    void connectFirstNode(int servers, bool mayMove, int watchIntervalMs = 500);
    QStringList appliedSettings() const;
    QStringList appliedByClient() const;
    void record(const QString &event);
    QStringList events() const;
    bool recoveryEnded() const;
    bool engineStopped() const;

    QTemporaryDir m_home;
    QString m_logDirectory;
    QProcessEnvironment m_environment;
    QStringList m_userSettings;
    std::unique_ptr<LocalTestNode> m_node;
    int m_port = 0;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<ModalAnswerer> m_answerer;
    QVector<Step> m_steps;
};

void RecoveryFlowTest::initTestCase()
{
    VERIFY_REAL_CORE();
    isolateFlowHome(m_home, &m_environment, &m_logDirectory);
    if (QTest::currentTestFailed())
        return;

    // The user's own settings: a configuration script.
    resetProxySettings();
    QVERIFY(setProxyKey("", "mode", "'auto'"));
    QVERIFY(setProxyKey("", "autoconfig-url", "'http://wpad.example/proxy.pac'"));
    m_userSettings = listProxySettings(m_environment);
}

void RecoveryFlowTest::init()
{
    m_steps.clear();
    m_answerer = std::make_unique<ModalAnswerer>();
    m_node = std::make_unique<LocalTestNode>();
}

void RecoveryFlowTest::cleanup()
{
    m_panel.reset();
    m_answerer.reset();
    m_node.reset();
    resetSession();
    setSettingInt(QStringLiteral("keepChosenNode"), 0);
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
}

QStringList RecoveryFlowTest::appliedSettings() const
{
    return listProxySettings(m_environment)
        .filter(QRegularExpression(QStringLiteral("^org\\.gnome\\.system\\.proxy(\\.http)? (mode|host|port) ")));
}

QStringList RecoveryFlowTest::appliedByClient() const
{
    return {QStringLiteral("org.gnome.system.proxy mode 'manual'"),
            QStringLiteral("org.gnome.system.proxy.http host '127.0.0.1'"),
            QStringLiteral("org.gnome.system.proxy.http port %1").arg(m_port)};
}

// Called from the engine's signals after the panel heard them (the panel connected first).
void RecoveryFlowTest::record(const QString &event)
{
    auto *button = m_panel->findChild<ConnectionButton *>(QStringLiteral("service_button"));
    m_steps.append({event, widgetText(m_panel.get(), QStringLiteral("connection_status")),
                    widgetText(m_panel.get(), QStringLiteral("connection_hint")), button->visualState(),
                    appliedSettings()});
}

QStringList RecoveryFlowTest::events() const
{
    QStringList names;
    for (const Step &step : m_steps)
        names.append(step.event);
    return names;
}

bool RecoveryFlowTest::recoveryEnded() const
{
    return events().contains(QStringLiteral("switched")) || events().contains(QStringLiteral("recovered"))
        || events().contains(QStringLiteral("failed"));
}

bool RecoveryFlowTest::engineStopped() const
{
    const ProxyHelper::State state = m_panel->engine()->state();
    return state == ProxyHelper::Disconnected || state == ProxyHelper::Failed;
}

void RecoveryFlowTest::connectFirstNode(int servers, bool mayMove, int watchIntervalMs)
{
    QString error;
    QVERIFY2(m_node->start(&error, servers), qPrintable(error));
    useOnlyTestRoots(m_node->certificates());
    resetSession();
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    const QJsonObject user{{QStringLiteral("user_id"), 7}, {QStringLiteral("vip_level"), 3},
                           {QStringLiteral("name"), QStringLiteral("alice@example.com")},
                           {QStringLiteral("period"), QDate::currentDate().addDays(30).toString(Qt::ISODate)},
                           {QStringLiteral("vip"), QStringLiteral("高级会员")}};
    applyLoginResult({{QStringLiteral("code"), 200},
                      {QStringLiteral("results"),
                       QJsonObject{{QStringLiteral("ips"), m_node->nodes()}, {QStringLiteral("user_info"), user}}}});

    m_port = freeLocalPort();
    ProxyHelper::Options options = localNodeOptions(*m_node, m_port, true);
    // Nothing uses the connection, so the calm check finds the break: soon, here.
    options.watchIntervalMs = watchIntervalMs;
    m_panel = std::make_unique<MainPanel>(options);
    ProxyHelper *engine = m_panel->engine();
    connect(engine, &ProxyHelper::recoveryStarted, this, [this] { record(QStringLiteral("started")); });
    connect(engine, &ProxyHelper::recovered, this, [this](const Node &, bool switched) {
        record(switched ? QStringLiteral("switched") : QStringLiteral("recovered"));
    });
    connect(engine, &ProxyHelper::recoveryFailed, this, [this] { record(QStringLiteral("failed")); });
    m_panel->startSession();

    auto *option = m_panel->findChild<QAction *>(QStringLiteral("menu_switch_node_on_failure"));
    QVERIFY(option->isChecked());
    if (!mayMove)
        option->trigger();
    QCOMPARE(engine->keepChosenNode(), !mayMove);

    QTest::mouseClick(m_panel->findChild<QPushButton *>(QStringLiteral("service_button")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(engine->state(), ProxyHelper::Connected, 30000);
    QCOMPARE(appliedSettings(), appliedByClient());
    QCOMPARE(exitAddressThroughProxy(*m_node, m_port), m_node->server(0).exitAddress());
}

void RecoveryFlowTest::killedServerEndsOnTheNextNode()
{
    connectFirstNode(2, true);
    if (QTest::currentTestFailed())
        return;
    auto *selector = m_panel->findChild<QComboBox *>(QStringLiteral("node_selector"));
    QCOMPARE(selector->currentIndex(), 0);

    m_node->server(0).stop();
    QTRY_VERIFY_WITH_TIMEOUT(recoveryEnded(), 30000);
    QCOMPARE(events(), (QStringList{QStringLiteral("started"), QStringLiteral("switched")}));

    // While it recovers the panel says so, busy, and the desktop still points at the core.
    const Step recovering = m_steps.at(0);
    QCOMPARE(recovering.status, QStringLiteral("连接中断，正在恢复…"));
    QCOMPARE(recovering.look, 1);
    QCOMPARE(recovering.store, appliedByClient());

    // On the other node: connected again, the note names it, the selector shows it.
    const Step switched = m_steps.at(1);
    QCOMPARE(switched.status, QStringLiteral("连接已建立"));
    QCOMPARE(switched.hint, QStringLiteral("已切换到 \u2068本地测试节点 2\u2069 · 点击上方按钮断开"));
    QCOMPARE(switched.look, 2);
    QCOMPARE(switched.store, appliedByClient());
    QCOMPARE(selector->currentIndex(), 1);
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Connected);
    QCOMPARE(exitAddressThroughProxy(*m_node, m_port), m_node->server(1).exitAddress());
    QCOMPARE(m_answerer->answeredCount(), 0);
    // The remembered choice stays the user's own.
    QCOMPARE(settingInt(QStringLiteral("lastNodeId")), 1);

    // The user's disconnect ends it as always.
    QTest::mouseClick(m_panel->findChild<QPushButton *>(QStringLiteral("service_button")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Disconnected, 15000);
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("connection_status")), QStringLiteral("尚未连接"));
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
}

void RecoveryFlowTest::noNodeLeftIsToldOnce()
{
    connectFirstNode(2, true);
    if (QTest::currentTestFailed())
        return;
    m_node->server(1).stop();
    m_node->server(0).stop();
    QTRY_VERIFY_WITH_TIMEOUT(recoveryEnded(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(engineStopped(), 15000);
    QCOMPARE(events(), (QStringList{QStringLiteral("started"), QStringLiteral("failed")}));
    QCOMPARE(m_steps.at(0).store, appliedByClient());

    // The user's settings are back, and the panel says so in place of a failure box.
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("connection_status")),
             QStringLiteral("线路不可用，已恢复原来的网络设置。"));
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("status_chip")), QStringLiteral("连接失败"));
    QCOMPARE(m_answerer->answeredCount(), 0);

    // The next connection starts afresh: the message is gone with it.
    m_node->stop();
    QTest::mouseClick(m_panel->findChild<QPushButton *>(QStringLiteral("service_button")), Qt::LeftButton);
    QTRY_COMPARE(widgetText(m_panel.get(), QStringLiteral("connection_status")), QStringLiteral("正在连接…"));
}

void RecoveryFlowTest::keepingToTheChosenNodeNeverMoves()
{
    connectFirstNode(2, false);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy steps(m_panel->engine(), &ProxyHelper::recoveryStep);
    m_node->server(0).stop();
    QTRY_VERIFY_WITH_TIMEOUT(recoveryEnded(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(engineStopped(), 15000);
    QCOMPARE(events(), (QStringList{QStringLiteral("started"), QStringLiteral("failed")}));
    for (const QList<QVariant> &step : steps)
        QVERIFY2(step.value(0).toString() != QLatin1String("switch"), "the engine moved to another node");
    QCOMPARE(m_panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->currentIndex(), 0);
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("connection_status")),
             QStringLiteral("线路不可用，已恢复原来的网络设置。"));
    QCOMPARE(m_answerer->answeredCount(), 0);
}

// The machine wakes up under a connection whose node is fine: the panel has the engine
// check at once (the calm interval is far off), and nothing is restarted.
void RecoveryFlowTest::wakingUpChecksAHealthyConnectionOnly()
{
    QVERIFY2(QDBusConnection::systemBus().isConnected(), "runs under tests/support/with-system-bus.sh");
    SystemBusStandIn loginManager;
    QVERIFY(loginManager.start());
    connectFirstNode(2, true, 3600000);
    if (QTest::currentTestFailed())
        return;
    const int mark = readEvents(m_logDirectory).size();
    auto checks = [this, mark] {
        return eventsNamed(readEvents(m_logDirectory).mid(mark), QStringLiteral("watch_check_passed"));
    };

    QCOMPARE(loginManager.emitAnnouncement(QStringLiteral("wake")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(checks().size(), 1, 10000);
    QCOMPARE(checks().first().value(QStringLiteral("reason")).toString(), QStringLiteral("resumed from sleep"));
    const QStringList after = eventNames(readEvents(m_logDirectory).mid(mark), {"core_output", "qt_message"});
    QVERIFY2(!after.contains(QStringLiteral("recovery_started")), qPrintable(after.join(' ')));
    QVERIFY(!after.contains(QStringLiteral("core_process_started")));
    QVERIFY(events().isEmpty());
    QCOMPARE(widgetText(m_panel.get(), QStringLiteral("connection_status")), QStringLiteral("连接已建立"));
    QCOMPARE(appliedSettings(), appliedByClient());
    QCOMPARE(exitAddressThroughProxy(*m_node, m_port), m_node->server(0).exitAddress());
}

WINDOW_TEST_MAIN(RecoveryFlowTest)
#include "tst_recoveryflow.moc"
