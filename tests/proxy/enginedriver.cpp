// A minimal client for the tests that kill the client: it holds one ProxyHelper, connects
// to the node described in a JSON file and prints "connected" once traffic flows. It then
// waits to be killed, or for a line on stdin: "disconnect" (prints "disconnected" once
// the engine stopped) or "quit" (ends normally, the engine destroyed on the way out).
//   enginedriver SETTINGS.json
//   {"core": path, "port": n, "manage_system_proxy": bool, "certificate": path,
//    "probe_urls": [url, ...], "node": {...}}
#include "log/eventlog.h"
#include "proxy/proxyhelper.h"
#include "support/testcertificates.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2)
        return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
    if (!initEventLog())
        return 2;

    ProxyHelper::Options options;
    options.corePath = settings.value("core").toString();
    options.localPort = settings.value("port").toInt();
    options.manageSystemProxy = settings.value("manage_system_proxy").toBool();
    options.certificatePath = settings.value("certificate").toString();
    for (const QJsonValue &url : settings.value("probe_urls").toArray())
        options.probeUrls.append(QUrl(url.toString()));
    TestCertificates::trustInQt(options.certificatePath);

    ProxyHelper engine(options);
    QObject::connect(&engine, &ProxyHelper::stateChanged, [](ProxyHelper::State state) {
        if (state == ProxyHelper::Connected || state == ProxyHelper::Disconnected) {
            std::puts(state == ProxyHelper::Connected ? "connected" : "disconnected");
            std::fflush(stdout);
        }
    });
    QByteArray commands;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (size <= 0) {
            // The test went away: waiting to be killed goes on.
            input.setEnabled(false);
            return;
        }
        commands.append(buffer, int(size));
        for (int end; (end = commands.indexOf('\n')) >= 0; commands.remove(0, end + 1)) {
            const QByteArray command = commands.left(end).trimmed();
            if (command == "disconnect")
                engine.disconnectFromNode();
            else if (command == "quit")
                QCoreApplication::quit();
        }
    });
    QObject::connect(&engine, &ProxyHelper::errorOccurred, [](const QString &message) {
        std::printf("error %s\n", message.toUtf8().constData());
        std::fflush(stdout);
        QCoreApplication::exit(1);
    });
    engine.connectToNode(Node::fromJson(settings.value("node").toObject()), false);
    return QCoreApplication::exec();
}
