// controlbench [RUNS]: how long the command line takes against a running, signed-in client,
// RUNS times each (default 20), median first:
//   --status            start of the command until it has printed its answer and ended;
//   --toggle, connect   start of the command until the panel's engine entered Starting;
//   --toggle, stop      start of the command until the engine entered Stopping.
// The goals are a median under 50 ms for --status and under 100 ms to Starting.
//
//   tests/ui/with-secret-service.sh env QT_QPA_PLATFORM=offscreen
//       BRALLENVOX_BIN_DIR=$PWD/build/bin BRALLENVOX_SOURCE_DIR=$PWD build/bin/controlbench
// (one command line).
//
// The panel signs in through its login window at the demo service (tools/demoservice),
// started here on a free 127.0.0.1 port; its node list points at a local trojan server.
// The command line is the built client program, so every figure includes its process
// start, as a script calling it would see.

#include "proxy/enginetesting.h"
#include "service/controlconnection.h"
#include "service/demoserviceprocess.h"
#include "service/session.h"
#include "service/settings.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"
#include "ui/loginwindow.h"
#include "ui/mainpanel.h"
#include "ui/remotecontrol.h"
#include "tools/benchmedian.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QLocalServer>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Runs the event loop until `done` holds, checking every few milliseconds; false on timeout.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void report(const char *name, const std::vector<double> &values)
{
    if (values.empty()) {
        std::printf("%-34s no figures\n", name);
        return;
    }
    std::printf("%-34s median %7.1f ms  (min %.1f, max %.1f, n=%zu)\n", name, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size());
}

bool signIn(MainPanel *panel)
{
    if (!waitFor([panel] { return panel->loginWindow() && panel->loginWindow()->isVisible(); }, 10000))
        return false;
    QWidget *login = panel->loginWindow();
    auto *button = login->findChild<QPushButton *>(QStringLiteral("login_button"));
    if (!waitFor([button] { return button->isEnabled(); }, 15000))
        return false;
    login->findChild<QLineEdit *>(QStringLiteral("input_uname"))->setText(QStringLiteral("demo@example.com"));
    login->findChild<QLineEdit *>(QStringLiteral("input_upass"))->setText(QStringLiteral("demo1234"));
    button->click();
    return waitFor([panel] { return panel->isVisible() && !panel->loginWindow(); }, 15000);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;

    QTemporaryDir home;
    isolateUserDirectories(home.path());
    LocalTestNode node;
    QString error;
    if (!node.start(&error)) {
        std::fprintf(stderr, "cannot start the local node: %s\n", qPrintable(error));
        return 1;
    }
    useOnlyTestRoots(node.certificates());
    const QString nodeFile = home.filePath(QStringLiteral("nodes.json"));
    QFile file(nodeFile);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(QJsonDocument(node.nodes()).toJson());
    file.close();
    DemoServiceProcess service;
    if (!service.start({QStringLiteral("--nodes"), nodeFile}, &error)) {
        std::fprintf(stderr, "cannot start the demo service: %s\n", qPrintable(error));
        return 1;
    }
    applicationSettings().setValue(QStringLiteral("checkBaseUrl"), service.baseUrl());
    applicationSettings().sync();

    const int port = freeLocalPort();
    MainPanel panel(localNodeOptions(node, port));
    RemoteControl remote(&panel);
    QLocalServer server;
    if (!server.listen(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/brallenvox")))
        return 1;
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &remote] {
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            auto *connection = new ControlConnection(socket, &server);
            QObject::connect(connection, &ControlConnection::commandReceived, &remote, &RemoteControl::handle);
        }
    });
    panel.startSession();
    if (!signIn(&panel)) {
        std::fprintf(stderr, "cannot sign in at the demo service\n");
        return 1;
    }

    QElapsedTimer clock;
    double enteredAt = -1;
    ProxyHelper::State awaited = ProxyHelper::Disconnected;
    QObject::connect(panel.engine(), &ProxyHelper::stateChanged, [&](ProxyHelper::State state) {
        if (state == awaited && enteredAt < 0)
            enteredAt = clock.nsecsElapsed() / 1e6;
    });
    // Starts the command line; returns the milliseconds until it ended, -1 on failure.
    auto command = [&](const QString &argument, ProxyHelper::State wanted) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        awaited = wanted;
        enteredAt = -1;
        clock.start();
        process.start(clientProgramPath(), {argument});
        const bool ended = waitFor([&process] { return process.state() == QProcess::NotRunning; }, 30000);
        const double endedAt = clock.nsecsElapsed() / 1e6;
        return ended && process.exitCode() == 0 ? endedAt : -1;
    };

    std::vector<double> status, toStarting, toStopping, toggleExit;
    for (int run = 0; run < runs; ++run) {
        const double ms = command(QStringLiteral("--status"), ProxyHelper::Disconnected);
        if (ms >= 0)
            status.push_back(ms);
    }
    for (int run = 0; run < runs; ++run) {
        const double exited = command(QStringLiteral("--toggle"), ProxyHelper::Starting);
        if (exited >= 0 && enteredAt >= 0) {
            toStarting.push_back(enteredAt);
            toggleExit.push_back(exited);
        }
        if (!waitFor([&panel] { return panel.engine()->state() == ProxyHelper::Connected; }, 30000)) {
            std::fprintf(stderr, "the connection did not come up\n");
            return 1;
        }
        if (command(QStringLiteral("--toggle"), ProxyHelper::Stopping) >= 0 && enteredAt >= 0)
            toStopping.push_back(enteredAt);
        if (!waitFor([&panel] { return panel.engine()->state() == ProxyHelper::Disconnected; }, 30000)) {
            std::fprintf(stderr, "the connection did not end\n");
            return 1;
        }
    }

    std::printf("command line round trips against a signed-in client, %d runs each\n", runs);
    report("--status, command ended", status);
    report("--toggle, engine entered Starting", toStarting);
    report("--toggle, command ended", toggleExit);
    report("--toggle, engine entered Stopping", toStopping);
    return 0;
}
