// The command line against a signed-in panel: the real client program sends its commands
// over the single-instance socket to a panel signed in at the demo service, whose engine
// runs the real core against local trojan servers. The panel's side is wired as the
// windowed client wires it.
#include "ui/mainpanel.h"
#include "ui/remotecontrol.h"

#include "log/eventlog.h"
#include "proxy/enginetesting.h"
#include "service/controlconnection.h"
#include "service/demoserviceprocess.h"
#include "support/childprocess.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"
#include "ui/support/accountwindows.h"
#include "ui/support/modalanswerer.h"
#include "ui/support/windowtestmain.h"

#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QLocalServer>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>

namespace {

// Result of one run of the client program; exitCode stays -1 and out and err stay empty when it
// crashed or did not stop within 90 seconds.
struct CommandRun
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
    // Reads stdout as one JSON document; output that is not a JSON object gives an empty object,
    // so the value() checks then fail instead of crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(out.toUtf8()).object(); }
};

} // namespace

// The slots run in their declared order against one panel, service and node list, so each starts
// from the state the previous one left, e.g. a selector on node 3 after the unusable-node test.
class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void statusDescribesThePanel();
    void connectSelectsAndConnectsAsThePanelDoes();
    void unusableNodeIsRefusedWithThePanelsMessage();
    void toggleReturnsOnceTheButtonTookEffect();
    void connectWaitsThroughARestart();
    void engineFailureEndsTheCommandWhileItsBoxIsOpen();

private:
    // Runs the client program with `arguments`, keeping this event loop (the panel's) going.
    CommandRun run(const QStringList &arguments);
    void accept();
    // Holds the next box open until the command line running then has ended.
    void holdNextBoxUntilCommandEnds();

    // Holds the isolated user directories, the logs and nodes.json.
    QTemporaryDir m_home;
    // Null again once run() returns, because the ChildProcess it points to is local to run(); the
    // hold predicate counts that as ended.
    QPointer<ChildProcess> m_command;
    // Runs once, as the next command arrives, before RemoteControl handles it.
    std::function<void()> m_beforeCommand;
    LocalTestNode m_node;
    DemoServiceProcess m_service;
    // The panel's local port, repeated in every expected status line.
    int m_port = 0;
    std::unique_ptr<ModalAnswerer> m_answerer;
    std::unique_ptr<MainPanel> m_panel;
    std::unique_ptr<RemoteControl> m_remote;
    // Listens at the name the client program looks for, so its commands reach this test's panel.
    QLocalServer m_server;
};

void CommandLineTest::initTestCase()
{
    VERIFY_REAL_CORE();
    QVERIFY2(QFileInfo(clientProgramPath()).isExecutable(), qPrintable(clientProgramPath()));
    QVERIFY(m_home.isValid());
    isolateUserDirectories(m_home.path());
    QVERIFY(initEventLog(m_home.filePath(QStringLiteral("logs"))));

    QString error;
    // Two local servers behind the node list, nodes 1 and 2.
    QVERIFY2(m_node.start(&error, 2), qPrintable(error));
    useOnlyTestRoots(m_node.certificates());
    // Beside the two servers, a node the service lists as unusable.
    QJsonArray nodes = m_node.nodes();
    // A copy of node 1 with id 3 and isValid 0 becomes the third entry, so the selector shows it
    // at index 2.
    QJsonObject unusable = nodes.at(0).toObject();
    unusable.insert(QStringLiteral("id"), 3);
    unusable.insert(QStringLiteral("servernameCN"), QStringLiteral("停用节点"));
    unusable.insert(QStringLiteral("isValid"), 0);
    nodes.append(unusable);
    const QString nodeFile = m_home.filePath(QStringLiteral("nodes.json"));
    QFile file(nodeFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(nodes).toJson());
    file.close();
    // The service serves this file, so the panel's node list holds all three nodes.
    QVERIFY2(m_service.start({QStringLiteral("--nodes"), nodeFile}, &error), qPrintable(error));
    startFresh({m_service.baseUrl()});

    // Where the client program looks for the running client of this user.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QVERIFY(m_server.listen(runtime + QStringLiteral("/brallenvox")));
    connect(&m_server, &QLocalServer::newConnection, this, &CommandLineTest::accept);

    // Exists before the panel starts its session, so every box the panel raises from then on is
    // answered and recorded.
    m_answerer = std::make_unique<ModalAnswerer>();
    m_port = freeLocalPort();
    m_panel = std::make_unique<MainPanel>(localNodeOptions(m_node, m_port));
    // The command path: socket, ControlConnection, RemoteControl::handle, panel.
    m_remote = std::make_unique<RemoteControl>(m_panel.get());

    m_panel->startSession();
    // Signing in first means status reports signed_in as true.
    signInThroughLoginWindow(m_panel.get());
}

void CommandLineTest::cleanupTestCase()
{
    // Destroys the remote control before the panel it was built on.
    m_remote.reset();
    m_panel.reset();
}

void CommandLineTest::accept()
{
    // One newConnection signal can stand for several waiting sockets, so all of them are taken.
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        auto *connection = new ControlConnection(socket, this);
        // What the user does in the panel just as a command arrives.
        connect(connection, &ControlConnection::commandReceived, this, [this] {
            // std::exchange clears the action before calling it, so it runs for one command only.
            if (m_beforeCommand)
                std::exchange(m_beforeCommand, nullptr)();
        });
        connect(connection, &ControlConnection::commandReceived, m_remote.get(), &RemoteControl::handle);
    }
}

CommandRun CommandLineTest::run(const QStringList &arguments)
{
    ChildProcess process;
    m_command = &process;
    process.start(clientProgramPath(), arguments);
    CommandRun result;
    // qWaitFor keeps this process's event loop turning, so the panel can answer while the command
    // waits; the wait ends after 90000 ms.
    result.finished = QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 90000);
    if (!result.finished || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    // Both streams are read only after a normal exit.
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

void CommandLineTest::holdNextBoxUntilCommandEnds()
{
    // The empty first action does nothing to the box; the predicate releases it once no command is
    // running.
    m_answerer->holdNext([] {}, [this] { return !m_command || m_command->state() == QProcess::NotRunning; });
}

void CommandLineTest::statusDescribesThePanel()
{
    // Runs first, so the panel is still disconnected on node 1.
    const CommandRun plain = run({QStringLiteral("--status")});
    QCOMPARE(plain.exitCode, 0);
    QCOMPARE(plain.out, QStringLiteral("Disconnected, node 1 \"本地测试节点 1\", local port %1\n").arg(m_port));

    const CommandRun json = run({QStringLiteral("--status"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject status = json.json();
    QCOMPARE(status.value("state").toString(), QStringLiteral("disconnected"));
    QCOMPARE(status.value("signed_in").toBool(), true);
    QCOMPARE(status.value("node_id").toInt(), 1);
    QCOMPARE(status.value("node").toString(), QStringLiteral("本地测试节点 1"));
    QCOMPARE(status.value("port").toInt(), m_port);
}

void CommandLineTest::connectSelectsAndConnectsAsThePanelDoes()
{
    auto *selector = m_panel->findChild<QComboBox *>(QStringLiteral("node_selector"));

    CommandRun result = run({QStringLiteral("--connect"), QStringLiteral("2")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QStringLiteral("Connected, node 2 \"本地测试节点 2\", local port %1\n").arg(m_port));
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Connected);
    // Node 2 is the second entry, index 1.
    QCOMPARE(selector->currentIndex(), 1);
    // Traffic through the local port leaving from the second server shows the core itself
    // switched.
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(1).exitAddress());

    // Asking for what is already there answers at once.
    QCOMPARE(run({QStringLiteral("--connect"), QStringLiteral("2")}).exitCode, 0);
    // Without an id the command connects the selected node; already connected, it succeeds at
    // once.
    QCOMPARE(run({QStringLiteral("--connect")}).exitCode, 0);

    result = run({QStringLiteral("--connect"), QStringLiteral("99"), QStringLiteral("--json")});
    // An unknown id fails with exit code 1 and leaves the connection as it was.
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.json().value("message").toString(), QStringLiteral("No node 99 in the node list"));
    QCOMPARE(result.json().value("state").toString(), QStringLiteral("connected"));

    // Another node while connected: the selector's switch.
    result = run({QStringLiteral("--connect"), QStringLiteral("1")});
    QCOMPARE(result.exitCode, 0);
    // Switching back to node 1 while connected moves the selector to index 0 and the exit to the
    // first server.
    QCOMPARE(selector->currentIndex(), 0);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(0).exitAddress());

    result = run({QStringLiteral("--disconnect")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QStringLiteral("Disconnected, node 1 \"本地测试节点 1\", local port %1\n").arg(m_port));
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Disconnected);
    QCOMPARE(run({QStringLiteral("--disconnect")}).exitCode, 0);
    // None of these commands raised a box.
    QVERIFY(m_answerer->seen().isEmpty());
}

void CommandLineTest::unusableNodeIsRefusedWithThePanelsMessage()
{
    // The box stays open until the command line has its answer: nobody has to close it first.
    m_answerer->clear();
    holdNextBoxUntilCommandEnds();
    CommandRun result = run({QStringLiteral("--connect"), QStringLiteral("3")});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, QStringLiteral("当前节点不可用，请选择其他节点。\n"));
    // The box is answered only after run() returned, when the hold releases it, hence the retrying
    // compare.
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
    QCOMPARE(m_answerer->last().title, QStringLiteral("错误"));
    QCOMPARE(m_answerer->last().text, QStringLiteral("当前节点不可用，请选择其他节点。"));
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Disconnected);
    // The selector stays on the unusable node, so the following --toggle tries that node again.
    QCOMPARE(m_panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->currentIndex(), 2);

    // The button refuses the same node the same way.
    m_answerer->clear();
    result = run({QStringLiteral("--toggle")});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, QStringLiteral("当前节点不可用，请选择其他节点。\n"));
    QTRY_COMPARE(m_answerer->answeredCount(), 1);
}

void CommandLineTest::toggleReturnsOnceTheButtonTookEffect()
{
    // Back to node 1, so the toggle can connect.
    m_panel->findChild<QComboBox *>(QStringLiteral("node_selector"))->setCurrentIndex(0);
    QSignalSpy states(m_panel->engine(), &ProxyHelper::stateChanged);
    CommandRun result = run({QStringLiteral("--toggle"), QStringLiteral("--json")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!states.isEmpty());
    // The first state change is Starting: the click had taken effect by the time the command
    // returned.
    QCOMPARE(states.first().first().value<ProxyHelper::State>(), ProxyHelper::Starting);
    // The command may end before Connected, but never while still disconnected.
    QVERIFY(result.json().value("state").toString() != QLatin1String("disconnected"));
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);

    states.clear();
    result = run({QStringLiteral("--toggle")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!states.isEmpty());
    QCOMPARE(states.first().first().value<ProxyHelper::State>(), ProxyHelper::Stopping);
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Disconnected, 15000);
}

void CommandLineTest::connectWaitsThroughARestart()
{
    QVERIFY(run({QStringLiteral("--connect"), QStringLiteral("1")}).exitCode == 0);
    // A new core log level restarts the core: Stopping, Disconnected, then Starting again on
    // the next turn of the event loop. A connect that arrives meanwhile waits for the end.
    QSignalSpy states(m_panel->engine(), &ProxyHelper::stateChanged);
    // A middle click on the tray icon fires just as the --connect arrives, so the command meets
    // the restart described above.
    m_beforeCommand = [this] { m_panel->on_activatedSysTrayIcon(QSystemTrayIcon::MiddleClick); };
    const CommandRun result = run({QStringLiteral("--connect")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(m_panel->engine()->state(), ProxyHelper::Connected);
    // Disconnected among the states shows the restart happened during the command, which still
    // ended connected.
    QVERIFY(states.contains({QVariant::fromValue(ProxyHelper::Disconnected)}));

    m_panel->on_activatedSysTrayIcon(QSystemTrayIcon::MiddleClick);
    // Another middle click restarts the core again; waiting for Connected lets that finish before
    // disconnecting.
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->engine()->state(), ProxyHelper::Connected, 30000);
    QCOMPARE(run({QStringLiteral("--disconnect")}).exitCode, 0);
}

void CommandLineTest::engineFailureEndsTheCommandWhileItsBoxIsOpen()
{
    // Nothing carries traffic any more: the probe fails and the engine gives up.
    m_node.stop();
    m_answerer->clear();
    holdNextBoxUntilCommandEnds();
    // Node 1 is chosen explicitly so the failure comes from the stopped servers, not from the
    // unusable node left selected.
    CommandRun result = run({QStringLiteral("--connect"), QStringLiteral("1")});
    QCOMPARE(result.exitCode, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->answeredCount(), 1, 30000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("连接失败"));
    // The command line prints the same message as the box, plus a line feed.
    QCOMPARE(result.err, m_answerer->last().text + QLatin1Char('\n'));
}

WINDOW_TEST_MAIN(CommandLineTest)
#include "tst_commandline.moc"
