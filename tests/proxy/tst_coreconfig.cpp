/*
 * Tests CoreConfig::build and CoreConfig::write. A data table feeds a chosen node, a node list, a
 * local port, a verbosity flag and an optional certificate path into build. The test then checks
 * the log, inbound, route and controller blocks, and the selector followed by one trojan outbound
 * per expected tag. realCoreAcceptsBuiltConfiguration reuses the same table, writes each usable
 * configuration to its own file and runs the real core's check command on it. initTestCase must
 * succeed first, because the certificate rows point at the file it creates in the shared temporary
 * directory.
 */
#include "proxy/coreconfig.h"
#include "proxy/dnsname.h"
#include "support/testenvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Passed to build unchanged; both must come back verbatim in the experimental clash_api block.
const QString kSecret = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef");
const QString kController = QStringLiteral("127.0.0.1:40001");

// Builds the JSON that Node::fromJson reads. An Undefined id, port or isValid leaves that key out
// entirely, so rows can test absent members. The password defaults to "pw" and isValid to 1.
QJsonObject node(const QJsonValue &id, const QString &host, const QJsonValue &port = QJsonValue::Undefined,
                 const QString &password = QStringLiteral("pw"), const QJsonValue &isValid = 1)
{
    QJsonObject result{{QStringLiteral("remoteAddr"), host}, {QStringLiteral("password"), password}};
    if (!id.isUndefined())
        result.insert(QStringLiteral("id"), id);
    if (!port.isUndefined())
        result.insert(QStringLiteral("remotePort"), port);
    if (!isValid.isUndefined())
        result.insert(QStringLiteral("isValid"), isValid);
    return result;
}

// Returns a copy with one extra key, for members such as sni that node has no parameter for.
QJsonObject with(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

} // namespace

class CoreConfigTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void build_data();
    void build();
    // Every row of build's table also goes to the real core, but rows with empty tags are skipped
    // there.
    void realCoreAcceptsBuiltConfiguration_data() { build_data(); }
    void realCoreAcceptsBuiltConfiguration();
    void writeStoresOwnerOnlyCompactJson();
    void writeFailsWithoutDirectory();

private:
    // Lives for the whole test case and holds the certificate, its key and every configuration
    // file written.
    QTemporaryDir m_directory;
    QString m_certificate;
};

void CoreConfigTest::initTestCase()
{
    QVERIFY(m_directory.isValid());
    // sing-box check reads certificate_path, so the certificate rows need a real file.
    m_certificate = m_directory.filePath(QStringLiteral("ca.pem"));
    // Creates a self-signed EC certificate valid for one day. openssl must be on the path, finish
    // within 30 seconds and exit with 0, or the case aborts.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), m_directory.filePath(QStringLiteral("ca.key")), QStringLiteral("-out"),
                   m_certificate, QStringLiteral("-subj"), QStringLiteral("/CN=Test CA"), QStringLiteral("-days"),
                   QStringLiteral("1")});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
}

void CoreConfigTest::build_data()
{
    QTest::addColumn<QJsonObject>("chosen");
    QTest::addColumn<QJsonArray>("nodes");
    QTest::addColumn<int>("localPort");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<bool>("withCertificate");
    // Empty when the build must fail; otherwise the selector's tags in order.
    QTest::addColumn<QStringList>("tags");
    // Expected server, server_port and server_name of the chosen node's outbound.
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("serverPort");
    QTest::addColumn<QString>("serverName");

    const QString host = QStringLiteral("node.test");
    const QStringList one{QStringLiteral("node-7")};

    // Without remotePort the outbound uses 443. The local port 1080 only shows up in the inbound.
    QTest::newRow("absent port is 443") << node(7, host) << QJsonArray() << 1080 << false << false << one << host << 443 << host;
    QTest::newRow("port 65535") << node(7, host, 65535) << QJsonArray() << 65535 << false << false << one << host << 65535 << host;
    // The spaces around sni are trimmed into server_name. Without sni, server_name equals the
    // host.
    QTest::newRow("sni trimmed") << with(node(7, host), QStringLiteral("sni"), QStringLiteral(" cdn.test ")) << QJsonArray() << 1080 << false << false << one << host << 443 << QStringLiteral("cdn.test");
    QTest::newRow("verbose") << node(7, host) << QJsonArray() << 1080 << true << false << one << host << 443 << host;
    // A second node is added so that certificate_path is checked on two outbounds, not just the
    // chosen one.
    QTest::newRow("certificate path") << node(7, host) << QJsonArray{node(8, QStringLiteral("b.test"))} << 1080 << false << true
                                      << QStringList{QStringLiteral("node-7"), QStringLiteral("node-8")} << host << 443 << host;

    // Fed with the chosen id 7, this list yields node-7, node-2, node-5, node-13. List order is
    // kept, and id 7 is not added again. Only the first entry with a given id counts. isValid of
    // 1, "1" and 2 pass, while 0, -1, "0", "yes", "" and a missing flag drop the node. Nodes
    // without an id or with a bad host also drop out.
    const QJsonArray list{
        node(7, QStringLiteral("again.test")),            // the chosen node: listed once
        node(2, QStringLiteral("two.test")),
        node(2, QStringLiteral("duplicate.test")),        // duplicate id
        node(3, QStringLiteral("three.test"), 443, QStringLiteral("pw"), 0),
        node(4, QStringLiteral("four.test"), 443, QStringLiteral("pw"), QJsonValue::Undefined),
        node(QJsonValue::Undefined, QStringLiteral("noid.test")),
        node(5, QStringLiteral("five.test"), 443, QStringLiteral("pw"), QStringLiteral("1")),
        node(6, QStringLiteral("six.test"), 443, QStringLiteral("pw"), QStringLiteral("0")),
        node(9, QStringLiteral("bad host.test")),          // unusable: skipped silently
        node(10, QStringLiteral("ten.test"), 443, QStringLiteral("pw"), -1),
        node(11, QStringLiteral("eleven.test"), 443, QStringLiteral("pw"), QStringLiteral("yes")),
        node(12, QStringLiteral("twelve.test"), 443, QStringLiteral("pw"), QStringLiteral("")),
        node(13, QStringLiteral("thirteen.test"), 443, QStringLiteral("pw"), 2),
    };
    QTest::newRow("node list rules") << node(7, host) << list << 1080 << false << false
                                     << QStringList{QStringLiteral("node-7"), QStringLiteral("node-2"), QStringLiteral("node-5"),
                                                    QStringLiteral("node-13")}
                                     << host << 443 << host;
    // A 253-long name is accepted for the chosen node, while dnsName(254) on a list node removes
    // only that node.
    const QString longestName = dnsName(253);
    QTest::newRow("host as long as a DNS name can be") << node(7, longestName) << QJsonArray() << 1080 << false << false << one
                                                       << longestName << 443 << longestName;
    QTest::newRow("list node with an overlong host") << node(7, host) << QJsonArray{node(8, dnsName(254)), node(9, QStringLiteral("nine.test"))}
                                                     << 1080 << false << false << QStringList{QStringLiteral("node-7"), QStringLiteral("node-9")}
                                                     << host << 443 << host;
    // A chosen node without an id is tagged node-selected, and list nodes keep their own tags
    // after it.
    QTest::newRow("chosen without id") << node(QJsonValue::Undefined, host) << QJsonArray{node(2, QStringLiteral("two.test"))} << 1080
                                       << false << false << QStringList{QStringLiteral("node-selected"), QStringLiteral("node-2")}
                                       << host << 443 << host;

    const QStringList none;
    // An empty tags list marks a failing row, where the other expected columns are unused. A space
    // in the host or a local port outside 1..65535 makes the whole build fail.
    QTest::newRow("space inside host") << node(7, QStringLiteral("node .test")) << QJsonArray() << 1080 << false << false << none << QString() << 0 << QString();
    QTest::newRow("local port 0") << node(7, host) << QJsonArray() << 0 << false << false << none << QString() << 0 << QString();
    QTest::newRow("local port 65536") << node(7, host) << QJsonArray() << 65536 << false << false << none << QString() << 0 << QString();
    // isValid 0 on the chosen node still builds, so the flag only filters list nodes.
    QTest::newRow("valid chosen with invalid flag") << node(7, host, 443, QStringLiteral("pw"), 0) << QJsonArray() << 1080 << false << false
                                                   << one << host << 443 << host;
}

void CoreConfigTest::build()
{
    QFETCH(QJsonObject, chosen);
    QFETCH(QJsonArray, nodes);
    QFETCH(int, localPort);
    QFETCH(bool, verbose);
    QFETCH(bool, withCertificate);
    QFETCH(QStringList, tags);
    QFETCH(QString, server);
    QFETCH(int, serverPort);
    QFETCH(QString, serverName);

    // Both outputs are seeded with "stale" so the test proves build overwrites them on success and
    // clears them on failure.
    QString error = QStringLiteral("stale");
    QStringList builtTags{QStringLiteral("stale")};
    const QString certificate = withCertificate ? m_certificate : QString();
    const QJsonObject config = CoreConfig::build(Node::fromJson(chosen), parseNodes(nodes), localPort, kController, kSecret,
                                                 verbose, certificate, &error, &builtTags);
    if (tags.isEmpty()) {
        QVERIFY(config.isEmpty());
        // The same fixed message is expected for a bad host and a bad local port alike.
        QCOMPARE(error, QStringLiteral("节点地址、端口或凭据不完整。请刷新节点列表。"));
        QVERIFY(builtTags.isEmpty());
        return;
    }
    QVERIFY(error.isEmpty());
    QCOMPARE(builtTags, tags);

    QCOMPARE(config.value("log").toObject(),
             (QJsonObject{{"level", verbose ? "info" : "warn"}, {"timestamp", true}}));
    QCOMPARE(config.value("inbounds").toArray(),
             (QJsonArray{QJsonObject{{"type", "mixed"}, {"tag", "local"}, {"listen", "127.0.0.1"}, {"listen_port", localPort}}}));
    QCOMPARE(config.value("route").toObject(), (QJsonObject{{"final", "select"}}));
    QCOMPARE(config.value("experimental").toObject(),
             (QJsonObject{{"clash_api", QJsonObject{{"external_controller", kController}, {"secret", kSecret}}}}));

    const QJsonArray outbounds = config.value("outbounds").toArray();
    // One selector first, then one trojan outbound per tag, in tag order.
    QCOMPARE(outbounds.size(), tags.size() + 1);
    // The selector's default is the first tag, which is always the chosen node in these rows.
    QCOMPARE(outbounds.at(0).toObject(),
             (QJsonObject{{"type", "selector"}, {"tag", "select"}, {"outbounds", QJsonArray::fromStringList(tags)},
                          {"default", tags.first()}, {"interrupt_exist_connections", true}}));
    // Every trojan outbound must have TLS on with verification kept and a minimum of 1.2.
    // certificate_path is present exactly when a certificate was passed.
    for (int i = 1; i < outbounds.size(); ++i) {
        const QJsonObject outbound = outbounds.at(i).toObject();
        QCOMPARE(outbound.value("type").toString(), QStringLiteral("trojan"));
        QCOMPARE(outbound.value("tag").toString(), tags.at(i - 1));
        const QJsonObject tls = outbound.value("tls").toObject();
        QCOMPARE(tls.value("enabled"), QJsonValue(true));
        QCOMPARE(tls.value("insecure"), QJsonValue(false));
        QCOMPARE(tls.value("min_version").toString(), QStringLiteral("1.2"));
        QCOMPARE(tls.contains("certificate_path"), withCertificate);
        if (withCertificate)
            QCOMPARE(tls.value("certificate_path").toString(), m_certificate);
    }
    // Only the first trojan outbound, the chosen node, is checked against the row's server fields.
    // Its password comes straight from the chosen JSON.
    const QJsonObject first = outbounds.at(1).toObject();
    QCOMPARE(first.value("server").toString(), server);
    QCOMPARE(first.value("server_port").toInt(), serverPort);
    QCOMPARE(first.value("password").toString(), chosen.value("password").toString());
    QCOMPARE(first.value("tls").toObject().value("server_name").toString(), serverName);
}

void CoreConfigTest::realCoreAcceptsBuiltConfiguration()
{
    QFETCH(QJsonObject, chosen);
    QFETCH(QJsonArray, nodes);
    QFETCH(int, localPort);
    QFETCH(bool, verbose);
    QFETCH(bool, withCertificate);
    QFETCH(QStringList, tags);
    if (tags.isEmpty())
        return; // nothing is built for unusable input

    VERIFY_REAL_CORE();
    QString error;
    const QJsonObject config = CoreConfig::build(Node::fromJson(chosen), parseNodes(nodes), localPort, kController, kSecret,
                                                 verbose, withCertificate ? m_certificate : QString(), &error);
    // The data tag names the file, with spaces turned into dashes: "port 65535" gives
    // check-port-65535.json, so each row checks its own file.
    const QString path = m_directory.filePath(QStringLiteral("check-%1.json").arg(QTest::currentDataTag()).replace(' ', '-'));
    QVERIFY2(CoreConfig::write(config, path, &error), qPrintable(error));

    QProcess core;
    // Merging the channels makes the failure text include everything the core printed.
    core.setProcessChannelMode(QProcess::MergedChannels);
    core.start(coreBinaryPath(), {QStringLiteral("check"), QStringLiteral("-c"), path});
    QVERIFY(core.waitForFinished(30000));
    // The check passes only on a normal exit with code 0, and otherwise prints the core's output.
    QVERIFY2(core.exitStatus() == QProcess::NormalExit && core.exitCode() == 0, core.readAll().constData());
}

void CoreConfigTest::writeStoresOwnerOnlyCompactJson()
{
    QString error;
    const QJsonObject config = CoreConfig::build(Node::fromJson(node(1, QStringLiteral("a.test"))), {}, 1080, kController, kSecret, false, {}, &error);
    const QString path = m_directory.filePath(QStringLiteral("config.json"));
    QVERIFY(CoreConfig::write(config, path, &error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file must hold exactly the compact serialisation of the object, with no indentation or
    // trailing newline.
    QCOMPARE(file.readAll(), QJsonDocument(config).toJson(QJsonDocument::Compact));
    // A mask of all nine permission bits, so the comparison below demands owner read and write and
    // nothing else.
    const QFileDevice::Permissions everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFileInfo(path).permissions() & everyone, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // A second write replaces the file atomically.
    const QJsonObject verbose = CoreConfig::build(Node::fromJson(node(1, QStringLiteral("a.test"))), {}, 1080, kController, kSecret, true, {}, &error);
    // The second configuration differs only in its log level, so reading it back shows the content
    // really changed.
    QVERIFY(CoreConfig::write(verbose, path, &error));
    // Closing and reopening reads the replaced file from its start instead of the old handle's
    // position.
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object(), verbose);
}

void CoreConfigTest::writeFailsWithoutDirectory()
{
    QString error;
    // The parent directory "missing" does not exist, so write must return false and set the fixed
    // message.
    QVERIFY(!CoreConfig::write({{"log", QJsonObject()}}, m_directory.filePath(QStringLiteral("missing/config.json")), &error));
    QCOMPARE(error, QStringLiteral("无法写入代理配置。"));
}

QTEST_GUILESS_MAIN(CoreConfigTest)
#include "tst_coreconfig.moc"
