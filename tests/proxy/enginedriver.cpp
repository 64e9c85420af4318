// A minimal client for the tests that kill the client: it holds one ProxyHelper, connects
// to the node described in a JSON file and prints "connected" once traffic flows. It then
// waits to be killed.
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

#include <cstdio>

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
        if (state == ProxyHelper::Connected) {
            std::puts("connected");
            std::fflush(stdout);
        }
    });
    QObject::connect(&engine, &ProxyHelper::errorOccurred, [](const QString &message) {
        std::printf("error %s\n", message.toUtf8().constData());
        std::fflush(stdout);
        QCoreApplication::exit(1);
    });
    engine.connectToNode(settings.value("node").toObject(), false);
    return QCoreApplication::exec();
}
