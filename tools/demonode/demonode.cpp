// demonode: runs a complete local node on 127.0.0.1 until it is told to stop: a
// throwaway CA, the HTTPS test responder and a real trojan server. It prints what a
// diagnostic run needs as "key=value" lines, then "ready":
//   node_file=<Node record JSON, owner-only>   ca_file=<CA certificate>
//   cert_dir=<empty directory for SSL_CERT_DIR> test_url=<responder /cdn-cgi/trace>
//   nodes_file=<array of every server's Node record, for the demo service's --nodes>
// With --answer-connectivity-checks (sing-box servers only) the servers answer the client's
// own connectivity-check addresses from the local responder, so the windowed client
// connects on a machine without Internet access.
// It stops on SIGTERM, SIGINT, SIGHUP or the end of standard input, and removes
// everything it made.
#include "stopsignals.h"
#include "proxy/proxyhelper.h"
#include "support/localtestnode.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include <cstdio>

namespace {

bool writeNodeFile(const QString &path, const QJsonDocument &node, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(node.toJson());
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

void printLine(const QString &key, const QString &value)
{
    std::printf("%s=%s\n", qPrintable(key), qPrintable(value));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs a local trojan node and HTTPS test responder."));
    parser.addHelpOption();
    const QCommandLineOption implementation(
            QStringLiteral("implementation"),
            QStringLiteral("The trojan server: \"trojan\" (Debian's package, default) or \"sing-box\"."),
            QStringLiteral("name"), QStringLiteral("trojan"));
    parser.addOption(implementation);
    const QCommandLineOption servers(QStringLiteral("servers"),
                                     QStringLiteral("How many trojan servers (nodes) to run; 1 by default."),
                                     QStringLiteral("count"), QStringLiteral("1"));
    parser.addOption(servers);
    const QCommandLineOption connectivityChecks(
            QStringLiteral("answer-connectivity-checks"),
            QStringLiteral("Answer the client's connectivity-check addresses locally (needs --implementation sing-box)."));
    parser.addOption(connectivityChecks);
    parser.process(application);

    const QString chosen = parser.value(implementation);
    if (chosen != QLatin1String("trojan") && chosen != QLatin1String("sing-box")) {
        std::fprintf(stderr, "demonode: unknown implementation \"%s\"\n", qPrintable(chosen));
        return 2;
    }
    bool countValid = false;
    const int serverCount = parser.value(servers).toInt(&countValid);
    if (!countValid || serverCount < 1 || serverCount > 8) {
        std::fprintf(stderr, "demonode: --servers takes 1 to 8\n");
        return 2;
    }
    if (parser.isSet(connectivityChecks) && chosen != QLatin1String("sing-box")) {
        std::fprintf(stderr, "demonode: --answer-connectivity-checks needs --implementation sing-box\n");
        return 2;
    }
    if (!quitOnStopRequests(&application)) {
        std::fprintf(stderr, "demonode: cannot watch for stop signals\n");
        return 1;
    }

    LocalTestNode node;
    if (parser.isSet(connectivityChecks)) {
        QStringList hosts;
        for (const QUrl &url : ProxyHelper::defaultProbeUrls())
            hosts.append(url.host());
        node.setStandInHosts(hosts);
    }
    QString error;
    const auto impl = chosen == QLatin1String("trojan") ? TrojanServer::Implementation::Trojan
                                                        : TrojanServer::Implementation::SingBox;
    if (!node.start(&error, serverCount, impl)) {
        std::fprintf(stderr, "demonode: %s\n", qPrintable(error));
        return 1;
    }
    const QString nodePath = node.directory() + QStringLiteral("/node.json");
    const QString nodesPath = node.directory() + QStringLiteral("/nodes.json");
    const QString emptyCertificateDirectory = node.directory() + QStringLiteral("/no-system-roots");
    if (!writeNodeFile(nodePath, QJsonDocument(node.server().nodeObject(1)), &error)
        || !writeNodeFile(nodesPath, QJsonDocument(node.nodes()), &error)
        || !QDir().mkpath(emptyCertificateDirectory)) {
        std::fprintf(stderr, "demonode: cannot write the node file: %s\n", qPrintable(error));
        return 1;
    }

    printLine(QStringLiteral("node_file"), nodePath);
    printLine(QStringLiteral("nodes_file"), nodesPath);
    printLine(QStringLiteral("ca_file"), node.certificates().caCertificatePath());
    printLine(QStringLiteral("cert_dir"), emptyCertificateDirectory);
    printLine(QStringLiteral("test_url"), node.responder().url(QStringLiteral("/cdn-cgi/trace")).toString());
    printLine(QStringLiteral("trojan_port"), QString::number(node.server().port()));
    std::printf("ready\n");
    std::fflush(stdout);

    const int code = QCoreApplication::exec();
    node.stop();
    return code;
}
