// The command line's requests as the running client reads them, and the answers as the
// command line reads them back.
#include "service/controlprotocol.h"

#include <QtTest>

// Needed so that ControlCommand can be a column type for addColumn and QFETCH.
Q_DECLARE_METATYPE(ControlCommand)

class ControlProtocolTest : public QObject
{
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void requestLinesReadBack_data();
    void requestLinesReadBack();
    void repliesReadBack();
};

void ControlProtocolTest::requests_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<ControlCommand>("command");
    QTest::addColumn<int>("nodeId");
    QTest::addColumn<QString>("reason");

    // Accepted rows expect an empty refusal text; the node defaults to 0 when the line carries
    // none.
    const auto ok = [](const char *name, const QByteArray &line, ControlCommand command, int node = 0) {
        QTest::newRow(name) << line << true << command << node << QString();
    };
    const auto refused = [](const char *name, const QByteArray &line, const char *reason) {
        // Refused rows fill command and node with placeholders that requests() never compares,
        // because it checks them only on acceptance.
        QTest::newRow(name) << line << false << ControlCommand::Status << 0 << QString::fromLatin1(reason);
    };
    ok("status", R"({"v":1,"cmd":"status"})", ControlCommand::Status);
    ok("connect to the selected node", R"({"v":1,"cmd":"connect"})", ControlCommand::Connect);
    ok("connect to node 12", R"({"v":1,"cmd":"connect","node":12})", ControlCommand::Connect, 12);
    // Numbers with a zero fraction count as integers, and the order of the fields does not matter.
    ok("node id written as 12.0", R"({"cmd":"connect","node":12.0,"v":1.0})", ControlCommand::Connect, 12);
    // Spaces around the object are accepted.
    ok("disconnect", R"( {"v":1,"cmd":"disconnect"} )", ControlCommand::Disconnect);
    ok("toggle", R"({"v":1,"cmd":"toggle"})", ControlCommand::Toggle);

    refused("newer version", R"({"v":2,"cmd":"status"})", "unsupported version");
    // The version must be a JSON number; the text "1" is treated as if no version were present.
    refused("version as text", R"({"v":"1","cmd":"status"})", "no version");
    refused("no version", R"({"cmd":"status"})", "no version");
    refused("unknown command", R"({"v":1,"cmd":"quit"})", "unknown command");
    refused("command in other case", R"({"v":1,"cmd":"Status"})", "unknown command");
    refused("command not text", R"({"v":1,"cmd":1})", "unknown command");
    // The padding alone is kControlLineLimit bytes, and the length refusal wins over the unknown
    // field x.
    refused("oversized", "{\"v\":1,\"cmd\":\"status\",\"x\":\"" + QByteArray(kControlLineLimit, 'a') + "\"}",
            "too long");
    refused("not JSON", "raise", "not a JSON object");
    // An empty line fails the same way as any other text that is not an object.
    refused("empty line", "", "not a JSON object");
    refused("array", R"([{"v":1,"cmd":"status"}])", "not a JSON object");
    // Qt's parser would take the last one; the line is ambiguous, so it is no command.
    refused("command named twice", R"({"v":1,"cmd":"status","cmd":"toggle"})", "not a JSON object");
    // Two objects on one line are refused as a whole, not read as the first one.
    refused("two objects", R"({"v":1,"cmd":"status"}{"v":1,"cmd":"toggle"})", "not a JSON object");
    refused("node id as text", R"({"v":1,"cmd":"connect","node":"12"})", "invalid node id");
    // Node ids must be positive, so 0 is refused when written out, though it is the default when
    // absent.
    refused("node id 0", R"({"v":1,"cmd":"connect","node":0})", "invalid node id");
    refused("negative node id", R"({"v":1,"cmd":"connect","node":-3})", "invalid node id");
    refused("fractional node id", R"({"v":1,"cmd":"connect","node":1.5})", "invalid node id");
    // 4294967308 is 2^32 + 12, so truncating it to 32 bits would silently give node 12.
    refused("node id beyond int", R"({"v":1,"cmd":"connect","node":4294967308})", "invalid node id");
    // A node is allowed only together with connect.
    refused("node with another command", R"({"v":1,"cmd":"disconnect","node":12})", "unexpected field");
    // Any field outside the protocol is refused, so extra data cannot ride along with a valid
    // command.
    refused("unknown field", R"({"v":1,"cmd":"status","token":"x"})", "unexpected field");
}

void ControlProtocolTest::requests()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, accepted);
    QFETCH(ControlCommand, command);
    QFETCH(int, nodeId);
    QFETCH(QString, reason);

    ControlRequest request;
    // -1 is a value no accepted request carries, so it shows whether a refused read wrote into the
    // struct.
    request.nodeId = -1;
    QString refusal;
    QCOMPARE(readControlRequest(line, &request, &refusal), accepted);
    // The refusal text stays empty on success.
    QCOMPARE(refusal, reason);
    if (accepted) {
        QCOMPARE(request.command, command);
        QCOMPARE(request.nodeId, nodeId);
    } else {
        // A refused line changes nothing the caller holds.
        QCOMPARE(request.nodeId, -1);
    }
}

void ControlProtocolTest::requestLinesReadBack_data()
{
    QTest::addColumn<ControlCommand>("command");
    QTest::addColumn<int>("nodeId");
    QTest::newRow("status") << ControlCommand::Status << 0;
    QTest::newRow("connect") << ControlCommand::Connect << 0;
    // The largest int must survive being written and read back.
    QTest::newRow("connect to a node") << ControlCommand::Connect << 2147483647;
    QTest::newRow("disconnect") << ControlCommand::Disconnect << 0;
    QTest::newRow("toggle") << ControlCommand::Toggle << 0;
}

void ControlProtocolTest::requestLinesReadBack()
{
    QFETCH(ControlCommand, command);
    QFETCH(int, nodeId);
    const QByteArray line = controlRequestLine({command, nodeId});
    QVERIFY(line.endsWith('\n'));
    // One line per request, so the reader can split requests on line feeds.
    QCOMPARE(line.count('\n'), 1);
    ControlRequest read;
    QString reason;
    // chopped(1) removes the line feed, because readControlRequest takes the line without its
    // terminator.
    QVERIFY2(readControlRequest(line.chopped(1), &read, &reason), qPrintable(reason));
    QCOMPARE(read.command, command);
    QCOMPARE(read.nodeId, nodeId);
}

void ControlProtocolTest::repliesReadBack()
{
    ControlReply reply;
    reply.ok = true;
    reply.state = QStringLiteral("connected");
    reply.signedIn = true;
    // A name from the service with a line break stays inside its one line.
    reply.node = QStringLiteral("香港 01\n\x1b[31m");
    reply.nodeId = 12;
    reply.port = 54392;
    const QByteArray line = controlReplyLine(reply);
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.endsWith('\n'));

    ControlReply read;
    QVERIFY(readControlReply(line.chopped(1), &read));
    QCOMPARE(read.ok, true);
    QCOMPARE(read.state, reply.state);
    QCOMPARE(read.signedIn, true);
    QCOMPARE(read.node, reply.node);
    QCOMPARE(read.nodeId, 12);
    QCOMPARE(read.port, 54392);

    // Replies are refused when their version differs, when ok is missing, or when they are not
    // JSON.
    QVERIFY(!readControlReply(R"({"v":2,"ok":true,"state":"connected"})", &read));
    QVERIFY(!readControlReply(R"({"v":1,"state":"connected"})", &read));
    QVERIFY(!readControlReply("garbage", &read));
}

QTEST_GUILESS_MAIN(ControlProtocolTest)
#include "tst_controlprotocol.moc"
