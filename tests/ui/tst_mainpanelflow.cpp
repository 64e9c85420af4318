// The whole client path through the real windows: the demo service hands out a node list
// that points at local trojan servers; the login window discovers the gateway and signs
// in; the main panel connects through the real core, switches nodes, disconnects, signs
// out and in again, recovers from a killed core, fails on a dead node and restores the
// system proxy on quit.
#include "ui/mainpanel.h"
#include "ui/connectionbutton.h"
#include "ui/trayholder.h"

#include "log/eventlog.h"
#include "proxy/enginetesting.h"
#include "proxy/proxysettingsfixture.h"
#include "service/demoserviceprocess.h"
#include "service/session.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"
#include "ui/support/accountwindows.h"
#include "ui/support/flowhome.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/panelprobe.h"
#include "ui/support/windowtestmain.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>


namespace {

// What the panel shows for one engine state, in a fixed order.
QStringList presentation(MainPanel *panel)
{
    auto *button = panel->findChild<ConnectionButton *>(QStringLiteral("service_button"));
    auto *status = panel->findChild<QLabel *>(QStringLiteral("connection_status"));
    auto *chip = panel->findChild<QLabel *>(QStringLiteral("status_chip"));
    auto flag = [](QWidget *widget, const char *name) { return QString::number(widget->property(name).toBool()); };
    return {QString::number(button->visualState()), button->toolTip(), button->accessibleName(),
            status->text(), widgetText(panel, QStringLiteral("connection_hint")), chip->text(),
            flag(status, "online") + flag(chip, "online"), flag(status, "failed") + flag(chip, "failed"),
            button->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled")};
}

} // namespace

class MainPanelFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void journey();
    void presentationRows_data();
    void presentationRows();

private:
    void signIn();
    void clickConnectionButton();
    QStringList appliedSettings() const;
    qint64 lastCorePid() const;
    void recordPresentation(ProxyHelper::State state);
    void walkThroughStates();
    void failOnDeadNode();

    QTemporaryDir m_home;
    QString m_logDirectory;
    QProcessEnvironment m_environment;
    LocalTestNode m_node;
    DemoServiceProcess m_service;
    int m_port = 0;
    QStringList m_userSettings;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<ModalAnswerer> m_answerer;
    QMap<ProxyHelper::State, QStringList> m_seen;
    bool m_walked = false;
};

void MainPanelFlowTest::initTestCase()
{
    VERIFY_REAL_CORE();
    isolateFlowHome(m_home, &m_environment, &m_logDirectory);
    if (QTest::currentTestFailed())
        return;

    QString error;
    QVERIFY2(m_node.start(&error, 2), qPrintable(error));
    useOnlyTestRoots(m_node.certificates());
    const QString nodeFile = m_home.filePath(QStringLiteral("nodes.json"));
    QFile file(nodeFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(m_node.nodes()).toJson());
    file.close();
    QVERIFY2(m_service.start({QStringLiteral("--nodes"), nodeFile}, &error), qPrintable(error));
    startFresh({m_service.baseUrl()});

    // The user's own settings: a configuration script.
    resetProxySettings();
    QVERIFY(setProxyKey("", "mode", "'auto'"));
    QVERIFY(setProxyKey("", "autoconfig-url", "'http://wpad.example/proxy.pac'"));
    m_userSettings = listProxySettings(m_environment);

    m_answerer = std::make_unique<ModalAnswerer>();
    m_port = freeLocalPort();
    m_panel = std::make_unique<MainPanel>(localNodeOptions(m_node, m_port, true));
    connect(m_panel->engine(), &ProxyHelper::stateChanged, this, &MainPanelFlowTest::recordPresentation);
}

void MainPanelFlowTest::cleanupTestCase()
{
    m_panel.reset();
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
}

void MainPanelFlowTest::recordPresentation(ProxyHelper::State state)
{
    // The panel heard the change first: it connected to the engine when it was built.
    if (!m_seen.contains(state))
        m_seen.insert(state, presentation(m_panel.get()));
}

void MainPanelFlowTest::signIn()
{
    // A second sign-in knows the gateway already and skips discovery.
    signInThroughLoginWindow(m_panel.get());
}

void MainPanelFlowTest::clickConnectionButton()
{
    QTest::mouseClick(m_panel->findChild<QPushButton *>(QStringLiteral("service_button")), Qt::LeftButton);
}

QStringList MainPanelFlowTest::appliedSettings() const
{
    return listProxySettings(m_environment)
        .filter(QRegularExpression(QStringLiteral("^org\\.gnome\\.system\\.proxy(\\.http)? (mode|host|port) ")));
}

qint64 MainPanelFlowTest::lastCorePid() const
{
    const QList<QJsonObject> started = eventsNamed(readEvents(m_logDirectory), QStringLiteral("core_process_started"));
    return started.isEmpty() ? 0 : qint64(started.last().value(QStringLiteral("child_pid")).toDouble());
}

void MainPanelFlowTest::journey()
{
    const QStringList applied{QStringLiteral("org.gnome.system.proxy mode 'manual'"),
                              QStringLiteral("org.gnome.system.proxy.http host '127.0.0.1'"),
                              QStringLiteral("org.gnome.system.proxy.http port %1").arg(m_port)};
    auto *selector = m_panel->findChild<QComboBox *>(QStringLiteral("node_selector"));

    // Nobody signed in: the login window comes first.
    m_panel->startSession();
    QVERIFY(!m_panel->isVisible());
    signIn();
    QCOMPARE(widgetText(m_panel.get(), "show_user_name"), QStringLiteral("demo"));
    QCOMPARE(widgetText(m_panel.get(), "show_user_level"), QStringLiteral("普通用户"));
    QCOMPARE(widgetText(m_panel.get(), "show_end_day"), QDate::currentDate().toString(Qt::ISODate));
    QCOMPARE(widgetText(m_panel.get(), "show_alive_sites"), QStringLiteral("2"));
    QCOMPARE(widgetText(m_panel.get(), "charge_button"), QStringLiteral("开通会员"));
    QCOMPARE(selector->count(), 2);
    QCOMPARE(selector->itemText(0), QStringLiteral(" \u2068本地测试节点 1\u2069 - \u2068LOCAL TEST 1\u2069 - 正常"));
    QVERIFY(m_panel->tray());

    // Connect through the real core and the first trojan server.
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);
    QCOMPARE(m_panel->findChild<ConnectionButton *>("service_button")->visualState(), 2);
    QCOMPARE(widgetText(m_panel.get(), "status_chip"), QStringLiteral("已连接"));
    QCOMPARE(widgetText(m_panel.get(), "connection_hint"), QStringLiteral("\u2068本地测试节点 1\u2069 · 点击上方按钮断开"));
    QCOMPARE(appliedSettings(), applied);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(0).exitAddress());
    QCOMPARE(m_panel->tray()->switchAction()->text(), QStringLiteral("断开"));

    // Another node while connected: the engine switches at once.
    selector->setCurrentIndex(1);
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(1).exitAddress());
    QCOMPARE(widgetText(m_panel.get(), "connection_hint"), QStringLiteral("\u2068本地测试节点 2\u2069 · 点击上方按钮断开"));
    QCOMPARE(appliedSettings(), applied);

    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Disconnected, 15000);
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
    QCOMPARE(widgetText(m_panel.get(), "status_chip"), QStringLiteral("未连接"));
    QCOMPARE(m_panel->tray()->switchAction()->text(), QStringLiteral("连接"));

    // Re-login while connected disconnects and brings the login window back.
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);
    m_panel->findChild<QAction *>("menu_relogin")->trigger();
    QVERIFY(!m_panel->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Disconnected, 15000);
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
    QTRY_VERIFY(!m_panel->tray());
    signIn();
    QVERIFY(m_panel->tray());
    QCOMPARE(widgetText(m_panel.get(), "status_chip"), QStringLiteral("未连接"));

    // A core killed while connected comes back on the same node: the panel tells of the
    // recovery instead of a failure box, and the desktop's proxy stays on the local port.
    const int boxesBefore = m_answerer->answeredCount();
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);
    QStringList duringRecovery;
    const QMetaObject::Connection watching = connect(m_panel->engine(), &ProxyHelper::recoveryStarted, this, [&] {
        duringRecovery << widgetText(m_panel.get(), "connection_status") << appliedSettings();
    });
    QSignalSpy recovered(m_panel->engine(), &ProxyHelper::recovered);
    const qint64 killed = lastCorePid();
    QVERIFY(killed > 0);
    QCOMPARE(::kill(pid_t(killed), SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(recovered.size(), 1, 15000);
    disconnect(watching);
    QCOMPARE(duringRecovery, QStringList{QStringLiteral("连接中断，正在恢复…")} + applied);
    QCOMPARE(recovered.at(0).at(1).toBool(), false);
    QVERIFY(lastCorePid() != killed);
    QCOMPARE(widgetText(m_panel.get(), "connection_status"), QStringLiteral("连接已建立"));
    QCOMPARE(widgetText(m_panel.get(), "connection_hint"), QStringLiteral("\u2068本地测试节点 1\u2069 · 点击上方按钮断开"));
    QCOMPARE(appliedSettings(), applied);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(0).exitAddress());
    QCOMPARE(m_answerer->answeredCount(), boxesBefore);

    // A node whose server is gone never connects: the failure box, the failed look, the
    // proxy back.
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Disconnected, 15000);
    failOnDeadNode();
    QCOMPARE(m_answerer->answeredCount(), boxesBefore + 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("连接失败"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("无法通过该节点访问检测站点，系统代理未启用。请查看日志。"));
    QCOMPARE(widgetText(m_panel.get(), "status_chip"), QStringLiteral("连接失败"));
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
    selector->setCurrentIndex(0);

    // Quitting while connected: the exit record first, then the disconnect.
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);
    QCOMPARE(appliedSettings(), applied);
    const int mark = readEvents(m_logDirectory).size();
    // A stand-in for start-up's exit record. Start-up connects its handler before the
    // panel exists; this one comes after the panel's, so only presence is checked here.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp,
                     [] { logEvent(QStringLiteral("application_exit"), QJsonObject()); });
    QTimer::singleShot(0, m_panel->findChild<QAction *>("menu_exit"), &QAction::trigger);
    QApplication::exec();
    QCOMPARE(listProxySettings(m_environment), m_userSettings);
    const QStringList names = eventNames(readEvents(m_logDirectory).mid(mark), {"core_output", "qt_message"});
    QCOMPARE(names.count(QStringLiteral("application_exit")), 1);
    QVERIFY(names.contains(QStringLiteral("system_proxy_restored")));
    QTRY_COMPARE(m_panel->engine()->state(), ProxyHelper::Disconnected);
}

void MainPanelFlowTest::presentationRows_data()
{
    QTest::addColumn<ProxyHelper::State>("state");
    QTest::addColumn<QStringList>("expected");
    // look, tooltip, accessible name, status, hint, chip, online, failed, button
    QTest::newRow("Disconnected") << ProxyHelper::Disconnected
                                  << QStringList{"0", "点击连接", "点击连接", "尚未连接", "点击上方按钮，开始连接", "未连接", "00", "00", "enabled"};
    QTest::newRow("Starting") << ProxyHelper::Starting
                              << QStringList{"1", "正在连接，点击可取消", "正在连接，点击可取消", "正在连接…", "正在检测线路，点击按钮可取消", "连接中", "00", "00", "enabled"};
    QTest::newRow("Checking") << ProxyHelper::Checking
                              << QStringList{"1", "正在连接，点击可取消", "正在连接，点击可取消", "正在连接…", "正在检测线路，点击按钮可取消", "连接中", "00", "00", "enabled"};
    QTest::newRow("Connected") << ProxyHelper::Connected
                               << QStringList{"2", "已连接，点击断开", "已连接，点击断开", "连接已建立", "\u2068本地测试节点 1\u2069 · 点击上方按钮断开", "已连接", "11", "00", "enabled"};
    QTest::newRow("Stopping") << ProxyHelper::Stopping
                              << QStringList{"1", "正在断开，请稍候", "正在断开，请稍候", "正在断开…", "正在结束当前连接", "断开中", "00", "00", "disabled"};
    QTest::newRow("Failed") << ProxyHelper::Failed
                            << QStringList{"3", "点击连接", "点击连接", "暂时无法连接", "请重试或选择其他线路", "连接失败", "00", "11", "enabled"};
}

// Connects, disconnects, and connects to a node whose server is gone: every state of the
// table once.
// The journey passes them all; this is for a run of the rows without it.
void MainPanelFlowTest::walkThroughStates()
{
    if (!m_panel->isVisible()) {
        m_panel->startSession();
        signIn();
        if (QTest::currentTestFailed())
            return;
    }
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Disconnected, 15000);

    failOnDeadNode();
}

// The second node's server goes away for good, and the panel tries to connect to it.
void MainPanelFlowTest::failOnDeadNode()
{
    const int boxesBefore = m_answerer->answeredCount();
    m_node.server(1).stop();
    m_panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->setCurrentIndex(1);
    clickConnectionButton();
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), boxesBefore + 1, 30000);
    QTRY_COMPARE(m_panel->engine()->state(), ProxyHelper::Failed);
}

void MainPanelFlowTest::presentationRows()
{
    QFETCH(ProxyHelper::State, state);
    QFETCH(QStringList, expected);
    if (!m_seen.contains(state) && !m_walked) {
        m_walked = true;
        walkThroughStates();
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY2(m_seen.contains(state), "the panel never reached this state");
    QCOMPARE(m_seen.value(state), expected);
}

WINDOW_TEST_MAIN(MainPanelFlowTest)
#include "tst_mainpanelflow.moc"
