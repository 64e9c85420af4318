// The diagnostic's command-line input: line one is the --test-url value, line two the
// --test-port value, the rest is the node file.
#include "diagnostics/diagnosticinput.h"
#include "fuzzsupport.h"
#include "proxy/coreconfig.h"

#include <QDir>
#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts = splitFuzzLines(fuzzBytes(data, size), 2);
    const QString nodePath = fuzzScratchDirectory() + QStringLiteral("/node.json");
    QFile file(nodePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(parts.at(2)) != parts.at(2).size())
        return 0;
    file.close();

    const QStringList arguments{QStringLiteral("brallenvox"),
                                QStringLiteral("--diagnose-connection"),
                                QStringLiteral("--test-node"), nodePath,
                                QStringLiteral("--test-report"), fuzzScratchDirectory() + QStringLiteral("/report.json"),
                                QStringLiteral("--test-url"), QString::fromUtf8(parts.at(0)),
                                QStringLiteral("--test-port"), QString::fromUtf8(parts.at(1))};
    DiagnosticInput input;
    QString message;
    const int result = readDiagnosticInput(arguments, &input, &message);
    fuzzCheck(result == 0 || result == 2, "accepted or rejected");
    fuzzCheck((result == 0) == message.isEmpty(), "a rejection says why");
    if (result != 0)
        return 0;
    fuzzCheck(input.port >= 1 && input.port <= 65535, "an accepted port is a port");
    (void)diagnosticProbeUrls(input.testUrl);
    // The accepted node goes on to the core configuration, as in a real run.
    QString error;
    (void)CoreConfig::build(input.node, {input.node}, input.port, QStringLiteral("127.0.0.1:9090"),
                            QStringLiteral("0123456789abcdef0123456789abcdef"), false, QString(), &error);
    return 0;
}
