// Switching nodes in the running core through its controller, against the real core and
// two real trojan servers that reach the responder from different addresses.
#include "enginetesting.h"
#include "localenginetest.h"

#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "support/testenvironment.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using States = QList<ProxyHelper::State>;

// init builds a fresh ProxyHelper for each test slot, so engine states and recorded secrets never
// carry over; initTestCase sets up the two local servers once.
class NodeSwitchTest : public LocalEngineTest
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void switchesThroughController();
    void reselectingActiveNodeSwitchesAgain();
    void changedNodeRestarts_data();
    void changedNodeRestarts();
    void laterSwitchOverridesEarlierOne();
    void unusableTwinIsNotSwitchedTo();
    void noSecretReachesTheDataDirectory();

private:
    // Servers are indexed from 0, while node ids start at 1: node(1) is server 1 with id 2, as the
    // node_id check expects.
    QJsonObject node(int index) { return m_node.server(index).nodeObject(index + 1); }
    bool connectTo(const QJsonObject &node);

    std::unique_ptr<ProxyHelper> m_engine;
    // The local proxy port, picked anew for each test.
    int m_port = 0;
};

void NodeSwitchTest::initTestCase()
{
    const QString error = setUpLocalEngine(2);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void NodeSwitchTest::init()
{
    m_secrets.clear();
    m_port = freeLocalPort();
    m_engine = std::make_unique<ProxyHelper>(localNodeOptions(m_node, m_port));
    // The engine gets the node list; changedNodeRestarts and unusableTwinIsNotSwitchedTo depend on
    // which nodes are in it.
    m_engine->setNodes(parseNodes(m_node.nodes()));
    rememberSecretOnStart(m_engine.get());
}

void NodeSwitchTest::cleanup()
{
    // Resetting the helper stops the core; afterwards no engine directory may be left behind.
    m_engine.reset();
    QVERIFY(engineDirectories().isEmpty());
}

bool NodeSwitchTest::connectTo(const QJsonObject &node)
{
    m_engine->connectToNode(Node::fromJson(node), false);
    // Waits for either Connected or Failed for up to 20 s, so a failed start returns at once
    // rather than after the full timeout.
    const bool settled = QTest::qWaitFor(
        [this] { return m_engine->state() == ProxyHelper::Connected || m_engine->state() == ProxyHelper::Failed; }, 20000);
    // Moves m_eventMark to the end of the events logged so far, so this connection's events are
    // set apart from those the test checks next.
    m_eventMark = readEvents(m_logDirectory).size();
    return settled && m_engine->state() == ProxyHelper::Connected;
}

void NodeSwitchTest::switchesThroughController()
{
    QVERIFY(connectTo(node(0)));
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(0).exitAddress());

    QSignalSpy stateSpy(m_engine.get(), &ProxyHelper::stateChanged);
    m_engine->connectToNode(Node::fromJson(node(1)), false);
    // The state moves straight to Checking with no Stopping or Starting, which shows the running
    // core is switched, not restarted.
    QCOMPARE(m_engine->state(), ProxyHelper::Checking);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    QCOMPARE(states(stateSpy), (States{ProxyHelper::Checking, ProxyHelper::Connected}));

    const QList<QJsonObject> events = newEvents();
    QCOMPARE(eventNames(events, kNoisyEvents),
             (QStringList{"node_switch_requested", "connection_state", "node_switch", "proxy_probe_started",
                          "proxy_probe", "connection_state"}));
    const QJsonObject requested = eventsNamed(events, "node_switch_requested").first();
    // node(1) carries id 2.
    QCOMPARE(requested.value("node_id").toInt(), 2);
    QCOMPARE(requested.value("port").toInt(), int(m_node.server(1).port()));
    // The node_switch event records the controller's reply status, which must be 204.
    QCOMPARE(eventsNamed(events, "node_switch").first().value("status").toInt(), 204);

    // The same core now carries traffic through the second server.
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(1).exitAddress());
    // The two servers must exit from different addresses, or the comparison above would prove
    // nothing.
    QVERIFY(m_node.server(0).exitAddress() != m_node.server(1).exitAddress());
}

void NodeSwitchTest::reselectingActiveNodeSwitchesAgain()
{
    QVERIFY(connectTo(node(1)));
    const int probesBefore = m_node.responder().requestCount(QStringLiteral("/generate_204"));
    m_engine->connectToNode(Node::fromJson(node(1)), false);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(eventsNamed(events, "node_switch").size(), 1);
    QVERIFY(eventsNamed(events, "connection_requested").isEmpty());
    // Exactly one new probe reached the responder, so reselecting still goes through a switch and
    // its probe, but not a new connection.
    QCOMPARE(m_node.responder().requestCount(QStringLiteral("/generate_204")), probesBefore + 1);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(1).exitAddress());
}

void NodeSwitchTest::changedNodeRestarts_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("data changed since the start") << "renamed";
    QTest::newRow("not in the node list") << "unlisted";
    QTest::newRow("verbose flag changed") << "verbose";
}

void NodeSwitchTest::changedNodeRestarts()
{
    QFETCH(QString, change);
    QVERIFY(connectTo(node(0)));
    QJsonObject target = node(1);
    bool verbose = false;
    // "renamed" changes a member so the target no longer matches its list entry, "unlisted" gives
    // an id not in the list, and otherwise only the verbose flag changes.
    if (change == QStringLiteral("renamed"))
        target.insert(QStringLiteral("servernameCN"), QStringLiteral("新名字"));
    else if (change == QStringLiteral("unlisted"))
        target.insert(QStringLiteral("id"), 99);
    else
        verbose = true;

    QSignalSpy stateSpy(m_engine.get(), &ProxyHelper::stateChanged);
    m_engine->connectToNode(Node::fromJson(target), verbose);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    // Each of these changes gives the full stop-and-start sequence instead of the single Checking
    // step of a switch.
    QCOMPARE(states(stateSpy), (States{ProxyHelper::Stopping, ProxyHelper::Disconnected, ProxyHelper::Starting,
                                       ProxyHelper::Checking, ProxyHelper::Connected}));
    const QList<QJsonObject> events = newEvents();
    QVERIFY(eventsNamed(events, "node_switch_requested").isEmpty());
    QCOMPARE(eventsNamed(events, "connection_requested").size(), 1);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(1).exitAddress());
}

void NodeSwitchTest::laterSwitchOverridesEarlierOne()
{
    QVERIFY(connectTo(node(0)));
    m_engine->connectToNode(Node::fromJson(node(1)), false);
    QCOMPARE(m_engine->state(), ProxyHelper::Checking);
    m_engine->connectToNode(Node::fromJson(node(0)), false); // while the first switch is still out
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    // Gives any reply to the first switch time to arrive and be logged before the events are
    // counted.
    QTest::qWait(300);
    const QList<QJsonObject> events = newEvents();
    QCOMPARE(eventsNamed(events, "node_switch_requested").size(), 2);
    QCOMPARE(eventsNamed(events, "node_switch").size(), 1); // the first reply counts for nothing
    QCOMPARE(eventsNamed(events, "proxy_probe").size(), 1);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(0).exitAddress());
}

// Two list entries share an id, and so an outbound tag: the core carries the usable one.
// Picking the other must not route through the first one's server.
void NodeSwitchTest::unusableTwinIsNotSwitchedTo()
{
    // The twin shares id 2, and so the tag, with node(1), but its empty address makes it unusable.
    QJsonObject twin = node(1);
    twin.insert(QStringLiteral("remoteAddr"), QString());
    QJsonArray nodes = m_node.nodes();
    // Put first in the list, so the twin comes before the usable entry with the same id.
    nodes.prepend(twin);
    m_engine->setNodes(parseNodes(nodes));
    QVERIFY(connectTo(node(0)));

    QSignalSpy errorSpy(m_engine.get(), &ProxyHelper::errorOccurred);
    m_engine->connectToNode(Node::fromJson(twin), false);
    // The unusable node fails without a switch or connection request, so the core never routes
    // through the usable twin's server.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Failed, 20000);
    QCOMPARE(errorSpy.size(), 1);
    // The error text is compared word for word.
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("节点地址、端口或凭据不完整。请刷新节点列表。"));
    const QList<QJsonObject> events = newEvents();
    QVERIFY(eventsNamed(events, "node_switch_requested").isEmpty());
    QVERIFY(eventsNamed(events, "connection_requested").isEmpty());

    // The usable entry under the same tag still switches on a fresh connection.
    QVERIFY(connectTo(node(0)));
    // Now the usable node with the same tag switches normally.
    m_engine->connectToNode(Node::fromJson(node(1)), false);
    QCOMPARE(m_engine->state(), ProxyHelper::Checking);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    QCOMPARE(exitAddressThroughProxy(m_node, m_port), m_node.server(1).exitAddress());
}

// Its own connections make the secrets it looks for: a verbose core, a switch, and a
// restart with a second controller secret.
void NodeSwitchTest::noSecretReachesTheDataDirectory()
{
    // The first verbose start gives one controller secret.
    m_engine->connectToNode(Node::fromJson(node(0)), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    // Same verbose flag, so this is a switch, not a restart.
    m_engine->connectToNode(Node::fromJson(node(1)), true);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    // Dropping the verbose flag forces a restart, which gives the second controller secret.
    m_engine->connectToNode(Node::fromJson(node(0)), false);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->state(), ProxyHelper::Connected, 20000);
    m_engine.reset();
    // Resetting first stops the core, so any files it would write are in place before the search.
    QCOMPARE(m_secrets.size(), 2);
    // Both servers' passwords are searched for too, along with the controller secrets.
    const QStringList secrets = m_secrets + QStringList{m_node.server(0).password(), m_node.server(1).password()};
    QCOMPARE(filesContaining(dataDirectory(), secrets), QStringList());
    QCOMPARE(filesContaining(m_logDirectory, secrets), QStringList());
}

QTEST_GUILESS_MAIN(NodeSwitchTest)
#include "tst_nodeswitch.moc"
