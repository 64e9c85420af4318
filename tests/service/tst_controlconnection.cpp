// One connection on the single-instance socket, as the running client reads it: a later
// start that hangs up, a command, or something to refuse. Real local sockets.
#include "log/eventlog.h"
#include "service/controlconnection.h"
#include "support/eventlogreader.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

// Drives a ControlConnection over a real QLocalServer in a temporary directory, with counters
// filled by accept() and reset by init().
class ControlConnectionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void connectionsAreReadOnce_data();
    void connectionsAreReadOnce();
    void commandIsAnsweredOnceAndClosed();
    void callerHangingUpDropsTheCommand();

private:
    // Accepts the next connection into a ControlConnection and counts what it reports.
    void accept();
    QString logText() const;

    QTemporaryDir m_dir;
    QLocalServer m_server;
    // A QPointer turns null when the connection object is deleted, which is how the tests see that
    // a connection has finished.
    QPointer<ControlConnection> m_connection;
    int m_accepted = 0;
    int m_raises = 0;
    QList<ControlRequest> m_commands;
};

void ControlConnectionTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Refusals and commands are written as events, which the tests read back from this logs
    // directory.
    QVERIFY(initEventLog(m_dir.filePath(QStringLiteral("logs"))));
    QVERIFY(m_server.listen(m_dir.filePath(QStringLiteral("socket"))));
    connect(&m_server, &QLocalServer::newConnection, this, &ControlConnectionTest::accept);
}

void ControlConnectionTest::init()
{
    m_accepted = 0;
    m_raises = 0;
    m_commands.clear();
    // Deleting the log before each test keeps the event counts limited to that test's own
    // connection.
    QFile::remove(m_dir.filePath(QStringLiteral("logs/client.jsonl")));
}

void ControlConnectionTest::cleanup()
{
    // Every connection is gone once it is done, whatever happened to it.
    QTRY_VERIFY(!m_connection);
}

void ControlConnectionTest::accept()
{
    // The loop drains every pending socket for one signal; m_connection keeps only the last, and
    // each test opens a single connection.
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        ++m_accepted;
        m_connection = new ControlConnection(socket, this);
        connect(m_connection, &ControlConnection::raiseRequested, this, [this] { ++m_raises; });
        connect(m_connection, &ControlConnection::commandReceived, this,
                [this](ControlConnection *connection) { m_commands.append(connection->request()); });
    }
}

QString ControlConnectionTest::logText() const
{
    QFile file(m_dir.filePath(QStringLiteral("logs/client.jsonl")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void ControlConnectionTest::connectionsAreReadOnce_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<int>("raises");
    QTest::addColumn<QString>("refusal");

    // What every earlier client's second start does.
    QTest::newRow("later start hangs up at once") << QByteArray() << true << 1 << QString();
    QTest::newRow("silent connection") << QByteArray() << false << 1 << QString();
    QTest::newRow("not JSON") << QByteArray("password=hunter2\n") << false << 0 << "not a JSON object";
    QTest::newRow("other version") << QByteArray(R"({"v":7,"cmd":"status","x":"hunter2"})" "\n") << false << 0
                                   << "unsupported version";
    // 64 KiB without a line feed exceeds the line limit before any line can end.
    QTest::newRow("flood without a line feed") << QByteArray(64 * 1024, 'x') << false << 0 << "too long";
    // A partial line is refused whether the caller leaves or simply stops sending.
    QTest::newRow("half a line, then gone") << QByteArray(R"({"v":1,"cmd":"sta)") << true << 0 << "incomplete line";
    QTest::newRow("half a line, then silence") << QByteArray(R"({"v":1,"cmd":"sta)") << false << 0
                                               << "incomplete line";
}

void ControlConnectionTest::connectionsAreReadOnce()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, hangUp);
    QFETCH(int, raises);
    QFETCH(QString, refusal);

    QLocalSocket caller;
    caller.connectToServer(m_server.fullServerName());
    QVERIFY(caller.waitForConnected(5000));
    caller.write(sent);
    caller.flush();
    // Without hanging up, the caller waits up to 10 s for the connection to close the socket from
    // its own side.
    if (hangUp)
        caller.disconnectFromServer();
    else
        QTRY_COMPARE_WITH_TIMEOUT(caller.state(), QLocalSocket::UnconnectedState, 10000);

    QTRY_COMPARE(m_accepted, 1);
    // The connection must delete itself once done, whatever the row.
    QTRY_VERIFY(!m_connection);
    QCOMPARE(m_raises, raises);
    // No row of this table may produce a command.
    QVERIFY(m_commands.isEmpty());
    const QList<QJsonObject> refused = eventsNamed(readEvents(m_dir.filePath(QStringLiteral("logs"))),
                                                   QStringLiteral("control_command_refused"));
    if (refusal.isEmpty()) {
        QVERIFY(refused.isEmpty());
        return;
    }
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused.first().value(QStringLiteral("reason")).toString(), refusal);
    // The payload text sent in two rows must not reach the log, even inside a refusal.
    QVERIFY(!logText().contains(QLatin1String("hunter2")));
    if (!hangUp) {
        // Whoever is still there learns why.
        ControlReply reply;
        const QByteArray line = caller.readAll();
        // The refusal arrives as one line, and trimmed() removes its line feed before parsing.
        QVERIFY2(readControlReply(line.trimmed(), &reply), line.constData());
        QVERIFY(!reply.ok);
        QCOMPARE(reply.message, QStringLiteral("refused: ") + refusal);
    }
}

void ControlConnectionTest::commandIsAnsweredOnceAndClosed()
{
    QLocalSocket caller;
    caller.connectToServer(m_server.fullServerName());
    QVERIFY(caller.waitForConnected(5000));
    // A connect request for node 7, left open so that the test answers it by hand.
    caller.write(controlRequestLine({ControlCommand::Connect, 7}));
    QTRY_COMPARE(m_commands.size(), 1);
    QCOMPARE(m_commands.first().command, ControlCommand::Connect);
    QCOMPARE(m_commands.first().nodeId, 7);

    // The command may take long; the connection waits for its answer past the read limit.
    QTest::qWait(ControlConnection::kReadTimeoutMs + 200);
    QVERIFY(m_connection);
    QCOMPARE(caller.state(), QLocalSocket::ConnectedState);

    ControlReply reply;
    reply.ok = true;
    reply.state = QStringLiteral("connected");
    m_connection->answer(reply);
    // A second answer must be ignored: below, exactly one line arrives and it carries "connected".
    reply.state = QStringLiteral("failed");
    m_connection->answer(reply);
    // Answering also closes the connection from the running client's side.
    QTRY_COMPARE(caller.state(), QLocalSocket::UnconnectedState);
    const QByteArray received = caller.readAll();
    QCOMPARE(received.count('\n'), 1);
    ControlReply read;
    QVERIFY(readControlReply(received.trimmed(), &read));
    QCOMPARE(read.state, QStringLiteral("connected"));
    QCOMPARE(m_raises, 0);
    const QList<QJsonObject> received_events = eventsNamed(readEvents(m_dir.filePath(QStringLiteral("logs"))),
                                                           QStringLiteral("control_command"));
    QCOMPARE(received_events.size(), 1);
    QCOMPARE(received_events.first().value(QStringLiteral("command")).toString(), QStringLiteral("connect"));
}

void ControlConnectionTest::callerHangingUpDropsTheCommand()
{
    {
        QLocalSocket caller;
        caller.connectToServer(m_server.fullServerName());
        QVERIFY(caller.waitForConnected(5000));
        caller.write(controlRequestLine({ControlCommand::Toggle, 0}));
        // Leaving this block destroys the socket, so the caller hangs up while the command is
        // still unanswered.
        QTRY_COMPARE(m_commands.size(), 1);
    }
    QCOMPARE(m_accepted, 1);
    // Whoever holds the command sees it vanish instead of answering into nothing.
    QTRY_VERIFY(!m_connection);
    QCOMPARE(m_raises, 0);
}

QTEST_GUILESS_MAIN(ControlConnectionTest)
#include "tst_controlconnection.moc"
