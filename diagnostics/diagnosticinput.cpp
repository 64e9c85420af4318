/*
 * Turns the diagnostic's command line into a DiagnosticInput. The checks run in a fixed order and
 * stop at the first problem with code 2 and a message: parse errors, the two required paths, the
 * file type at the report path, reading the node file, then the node's members, the port range and
 * the URL scheme. Also supplies the default test URL and the probe list built from it.
 */
#include "diagnostics/diagnosticinput.h"

#include "log/jsontext.h"
#include "log/regularfile.h"
#include "proxy/proxyhelper.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QJsonDocument>

namespace {

// 64 KiB limit handed to readRegularFile for the node file.
constexpr qint64 kMaxNodeFileSize = 65536;
// Default for --test-port, so an omitted option still passes the 1–65535 check below.
const char kDefaultPort[] = "54394";

} // namespace

QUrl defaultDiagnosticTestUrl()
{
    return QUrl(QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace"));
}

QList<QUrl> diagnosticProbeUrls(const QUrl &testUrl)
{
    // The connectivity-check endpoint the engine probes by default.
    const QUrl check = ProxyHelper::defaultProbeUrls().first();
    QList<QUrl> urls{testUrl};
    // Hosts are compared, not whole URLs: a test URL on the check's host, whatever its path, gives
    // a one-entry list.
    if (testUrl.host() != check.host())
        urls.append(check);
    return urls;
}

int readDiagnosticInput(const QStringList &arguments, DiagnosticInput *input, QString *message)
{
    QCommandLineParser parser;
    const QCommandLineOption diagnose(QStringLiteral("diagnose-connection"),
                                      QStringLiteral("Run a connection diagnostic without opening the account UI."));
    const QCommandLineOption node(QStringLiteral("test-node"),
                                  QStringLiteral("Private JSON node input; never included in the report."),
                                  QStringLiteral("file"));
    const QCommandLineOption report(QStringLiteral("test-report"), QStringLiteral("Write a redacted JSON report."),
                                    QStringLiteral("file"));
    const QCommandLineOption port(QStringLiteral("test-port"), QStringLiteral("Loopback proxy port."),
                                  QStringLiteral("port"), QString::fromLatin1(kDefaultPort));
    const QCommandLineOption url(QStringLiteral("test-url"), QStringLiteral("HTTPS endpoint for HTTP and SOCKS tests."),
                                 QStringLiteral("url"), defaultDiagnosticTestUrl().toString());
    const QCommandLineOption systemProxy(QStringLiteral("test-system-proxy"),
                                         QStringLiteral("Temporarily apply and restore the current user's system proxy."));
    parser.addOptions({diagnose, node, report, port, url, systemProxy});
    // parse() rather than process(): unknown options and missing values come back through
    // errorText() as code 2 instead of ending the process.
    if (!parser.parse(arguments)) {
        *message = parser.errorText();
        return 2;
    }

    const QString nodePath = parser.value(node);
    input->reportPath = parser.value(report);
    if (nodePath.isEmpty() || input->reportPath.isEmpty()) {
        *message = QStringLiteral("--test-node and --test-report are required.");
        return 2;
    }
    // The report replaces whatever file is at its path when the run ends: a device, a FIFO
    // or a link there is not ours to replace or write through.
    if (!isAbsentOrRegularFile(input->reportPath)) {
        *message = QStringLiteral("The report path %1 exists and is not a regular file.").arg(input->reportPath);
        return 2;
    }
    QByteArray text;
    QString readError;
    // The node file is read only after both required paths and the report path have passed, so a
    // bad report path never leads to the private node file being opened.
    switch (readRegularFile(nodePath, kMaxNodeFileSize, &text, &readError)) {
    case RegularFileRead::Read:
        break;
    case RegularFileRead::Missing:
        *message = QStringLiteral("Cannot read the node file: %1 does not exist.").arg(nodePath);
        return 2;
    case RegularFileRead::Refused:
        *message = QStringLiteral("Cannot read the node file: %1.").arg(readError);
        return 2;
    }
    // parseJsonText returns an empty document for duplicate members, unreadable strings or invalid
    // JSON, and object() of that is an empty object; whether the node holds anything is checked
    // below, after the port and URL are read.
    input->node = Node::fromJson(parseJsonText(text).object());

    input->testUrl = QUrl(parser.value(url));
    bool portIsNumber = false;
    // Base 10 only: "0x1F" or "8080a" make toInt fail and are rejected below.
    input->port = parser.value(port).toInt(&portIsNumber, 10);
    input->manageSystemProxy = parser.isSet(systemProxy);

    if (input->node.record.isEmpty()) {
        *message = QStringLiteral("The node file does not hold a JSON object with members.");
        return 2;
    }
    // Values such as "0" or "70000" parse as numbers but fall outside the range.
    if (!portIsNumber || input->port < 1 || input->port > 65535) {
        *message = QStringLiteral("--test-port must be a number from 1 to 65535.");
        return 2;
    }
    // Only the scheme is compared; a value with no scheme, such as a bare host name, fails here
    // too.
    if (input->testUrl.scheme() != QLatin1String("https")) {
        *message = QStringLiteral("--test-url must be an https URL.");
        return 2;
    }
    return 0;
}
