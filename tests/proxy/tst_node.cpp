/*
 * Tests how Node::fromJson and parseNodes read node records sent as JSON. fitNode builds a record
 * that passes every check. Each row in fromJson_data changes or removes one member of it and
 * states what the parsed fields should be: validity flag, usability, host, port, server name and
 * tag. fromJson also checks, for every row, that the password, id presence, listing and kept
 * record match the input. The last two slots check that raw sent values survive parsing, that
 * equality follows the record, and that list elements that are not objects become empty nodes.
 */
#include "proxy/node.h"
#include "proxy/dnsname.h"

#include <QtTest>

namespace {

// A node fit for a connection; each row changes one member of it (an undefined value
// removes the member).
QJsonObject fitNode(const QString &key = QString(), const QJsonValue &value = QJsonValue::Undefined)
{
    // No remotePort and no sni are present, so the rows expect the default port 443 and a server
    // name equal to the host; id 7 gives the tag "node-7".
    QJsonObject record{{QStringLiteral("id"), 7},
                       {QStringLiteral("servernameCN"), QStringLiteral("香港")},
                       {QStringLiteral("remoteAddr"), QStringLiteral("node.test")},
                       {QStringLiteral("password"), QStringLiteral("pw")},
                       {QStringLiteral("isValid"), 1}};
    // With no key the record is returned whole; the equality and list tests use it this way.
    if (key.isEmpty())
        return record;
    // Undefined means "remove the member", while Null is inserted as a JSON null, so the "absent"
    // and "null" rows test different inputs.
    if (value.isUndefined())
        record.remove(key);
    else
        record.insert(key, value);
    return record;
}

} // namespace

class NodeTest : public QObject
{
    Q_OBJECT

private slots:
    void fromJson_data();
    void fromJson();
    void sentMembersStayAsTheServiceSentThem();
    void listElementsThatAreNoObjectsAreEmptyNodes();
};

// The parser's rules in one place: every reader (the node list, the connect check, the
// core's configuration, the diagnostic) takes what is read here.
void NodeTest::fromJson_data()
{
    // markedValid is the node's own flag and usable is isUsable(); a row can be marked valid yet
    // unusable when another member fails.
    QTest::addColumn<QJsonObject>("record");
    QTest::addColumn<bool>("markedValid");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // 0: no usable port
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<QString>("tag");

    const QString host = QStringLiteral("node.test");
    const QString tag = QStringLiteral("node-7");
    // Every other member stays fit, so usability follows the flag exactly, and host, port 443,
    // server name and tag are the same in each row.
    const auto isValid = [&](const char *name, const QJsonValue &value, bool valid) {
        QTest::newRow(name) << fitNode(QStringLiteral("isValid"), value) << valid << valid << host << 443 << host << tag;
    };
    // "isValid" is read as an integer, a fraction truncated: 0.5 is not usable, 1.9 is.
    isValid("isValid 1", 1, true);
    isValid("isValid 1.0", 1.0, true);
    isValid("isValid 1.9", 1.9, true);
    isValid("isValid 2", 2, true);
    // Text is read as a number, so "1" and " 1 " count as 1, while "yes" and "" do not.
    isValid("isValid \"1\"", QStringLiteral("1"), true);
    isValid("isValid \" 1 \"", QStringLiteral(" 1 "), true);
    isValid("isValid 0.5", 0.5, false);
    isValid("isValid 0", 0, false);
    isValid("isValid \"0\"", QStringLiteral("0"), false);
    isValid("isValid -1", -1, false);
    isValid("isValid \"\"", QStringLiteral(""), false);
    isValid("isValid \"yes\"", QStringLiteral("yes"), false);
    // A JSON boolean is not taken as 1: true is expected to be unusable.
    isValid("isValid true", true, false);
    isValid("isValid null", QJsonValue::Null, false);
    isValid("isValid absent", QJsonValue::Undefined, false);

    // The flag stays valid; a nonzero expected port means usable, so 0 stands for a port that was
    // rejected and makes the node unusable.
    const auto port = [&](const char *name, const QJsonValue &value, int expected) {
        QTest::newRow(name) << fitNode(QStringLiteral("remotePort"), value) << true << (expected != 0) << host << expected
                            << host << tag;
    };
    port("port absent is 443", QJsonValue::Undefined, 443);
    port("port \"8443\"", QStringLiteral("8443"), 8443);
    port("port 65535", 65535, 65535);
    // 1.5 is truncated to 1, which lies inside 1..65535, so the node stays usable.
    port("port 1.5 truncated", 1.5, 1);
    port("port 0", 0, 0);
    // A value just past 65535 gives 0 rather than wrapping to a low port.
    port("port 65536", 65536, 0);
    port("port 70000", 70000, 0);
    port("port -1", -1, 0);
    port("port \"x\"", QStringLiteral("x"), 0);
    port("port null", QJsonValue::Null, 0);

    // Host and server name both expect the same value because sni is absent and falls back to the
    // host; fit sets only usability.
    const auto address = [&](const char *name, const QJsonValue &value, const QString &expected, bool fit) {
        QTest::newRow(name) << fitNode(QStringLiteral("remoteAddr"), value) << true << fit << expected << 443 << expected
                            << tag;
    };
    address("host trimmed", QStringLiteral("  node.test \t"), host, true);
    // A host with an inner space or a slash is kept as read, trimmed, but makes the node unusable.
    address("host with inner space", QStringLiteral("node .test"), QStringLiteral("node .test"), false);
    address("host with slash", QStringLiteral("node.test/x"), QStringLiteral("node.test/x"), false);
    // Blank text trims to an empty host, the same as an absent member.
    address("host blank", QStringLiteral("  "), QString(), false);
    address("host absent", QJsonValue::Undefined, QString(), false);
    // 253 characters is the largest fit host; 254 is kept but unusable.
    address("host of 253 characters", dnsName(253), dnsName(253), true);
    address("host of 254 characters", dnsName(254), dnsName(254), false);
    // A very long host is stored uncut; only usability rejects it.
    address("host of 60,000 characters", QString(60000, QLatin1Char('h')), QString(60000, QLatin1Char('h')), false);

    // Only the server name varies; a blank or absent sni falls back to the host.
    const auto sni = [&](const char *name, const QJsonValue &value, const QString &expected) {
        QTest::newRow(name) << fitNode(QStringLiteral("sni"), value) << true << true << host << 443 << expected << tag;
    };
    sni("sni absent is the host", QJsonValue::Undefined, host);
    sni("sni blank is the host", QStringLiteral("   "), host);
    sni("sni trimmed", QStringLiteral(" cdn.test "), QStringLiteral("cdn.test"));

    // An empty or absent password leaves the node marked valid but unusable.
    QTest::newRow("password empty") << fitNode(QStringLiteral("password"), QString()) << true << false << host << 443
                                    << host << tag;
    QTest::newRow("password untrimmed") << fitNode(QStringLiteral("password"), QStringLiteral(" p w ")) << true << true
                                        << host << 443 << host << tag;
    QTest::newRow("password absent") << fitNode(QStringLiteral("password"), QJsonValue::Undefined) << true << false
                                     << host << 443 << host << tag;

    // The tag is "node-" plus the id read as an integer: 17.9 gives 17 and "abc" gives 0, while an
    // absent id gives "node-selected".
    const auto id = [&](const char *name, const QJsonValue &value, const QString &expected) {
        QTest::newRow(name) << fitNode(QStringLiteral("id"), value) << true << true << host << 443 << host << expected;
    };
    id("id number", 17, QStringLiteral("node-17"));
    id("id text", QStringLiteral("17"), QStringLiteral("node-17"));
    id("id word", QStringLiteral("abc"), QStringLiteral("node-0"));
    id("id float truncated", 17.9, QStringLiteral("node-17"));
    id("id absent", QJsonValue::Undefined, QStringLiteral("node-selected"));
}

void NodeTest::fromJson()
{
    QFETCH(QJsonObject, record);
    QFETCH(bool, markedValid);
    QFETCH(bool, usable);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, serverName);
    QFETCH(QString, tag);

    const Node node = Node::fromJson(record);
    QCOMPARE(node.markedValid, markedValid);
    QCOMPARE(node.isUsable(), usable);
    QCOMPARE(node.host, host);
    QCOMPARE(node.port, port);
    QCOMPARE(node.serverName, serverName);
    QCOMPARE(node.tag(), tag);
    // Passwords are credentials as sent: never trimmed.
    QCOMPARE(node.password, record.value(QStringLiteral("password")).toString());
    // hasId follows whether the member exists, not whether it parses, so the "id word" row still
    // has an id.
    QCOMPARE(node.hasId, record.contains(QStringLiteral("id")));
    QCOMPARE(node.isListed(), node.hasId);
    // The whole input record is kept unchanged, including members with odd values.
    QCOMPARE(node.record, record);
}

void NodeTest::sentMembersStayAsTheServiceSentThem()
{
    // The port and host are sent with surrounding spaces, and the id as text, to show that the
    // sent values differ from the parsed ones.
    QJsonObject record = fitNode(QStringLiteral("remotePort"), QStringLiteral(" 8443 "));
    record.insert(QStringLiteral("remoteAddr"), QStringLiteral(" node.test "));
    record.insert(QStringLiteral("id"), QStringLiteral("7"));
    const Node node = Node::fromJson(record);
    // sentId returns the JSON value as sent: the string "7", not the number 7.
    QCOMPARE(node.sentId(), QJsonValue(QStringLiteral("7")));
    QCOMPARE(node.sentHost(), QJsonValue(QStringLiteral(" node.test ")));
    QCOMPARE(node.sentPort(), QJsonValue(QStringLiteral(" 8443 ")));
    // The parsed port is still read from the spaced text.
    QCOMPARE(node.port, 8443);

    // Without id or remotePort the sent values are undefined, not defaults such as 443.
    const Node bare = Node::fromJson(fitNode(QStringLiteral("id"), QJsonValue::Undefined));
    QVERIFY(bare.sentId().isUndefined());
    QVERIFY(bare.sentPort().isUndefined());

    // Nodes are the same node exactly when their records are.
    QVERIFY(Node::fromJson(fitNode()) == Node::fromJson(fitNode()));
    // The two records differ only in servernameCN, which no parsed field compared above holds, so
    // inequality comes from the records.
    QVERIFY(Node::fromJson(fitNode()) != Node::fromJson(fitNode(QStringLiteral("servernameCN"), QStringLiteral("x"))));
}

void NodeTest::listElementsThatAreNoObjectsAreEmptyNodes()
{
    // Five elements are given: one object, a number, a string, a null and a nested array.
    const QVector<Node> nodes = parseNodes({fitNode(), 5, QStringLiteral("node"), QJsonValue::Null, QJsonArray{fitNode()}});
    // No element is dropped, so positions in the result line up with positions in the list.
    QCOMPARE(nodes.size(), 5);
    QVERIFY(nodes.at(0).isUsable());
    QVERIFY(nodes.at(0).isListed());
    for (int i = 1; i < nodes.size(); ++i) {
        QVERIFY(nodes.at(i).record.isEmpty());
        QVERIFY(!nodes.at(i).isUsable());
        QVERIFY(!nodes.at(i).isListed());
    }
}

QTEST_GUILESS_MAIN(NodeTest)
#include "tst_node.moc"
