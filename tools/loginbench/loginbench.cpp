#include "tools/benchmedian.h"
// loginbench [RUNS]: starts the windowed client RUNS times (default 20) and reports how long
// each start took until the login window was exposed on the X display, and the client's
// resident memory with that window shown. Reports figures only; asserts nothing.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" build/bin/loginbench
//
// The client runs with private user directories and a site list pointing at the demo
// service (tools/demoservice), started here on a free 127.0.0.1 port, so discovery
// succeeds without the internet and no second window appears.

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <vector>

namespace {

struct Run
{
    double exposedMs = -1;
    qint64 rssKiB = -1;
    qint64 pssKiB = -1;
};

qint64 procField(const QString &path, const QByteArray &field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Waits for the first Expose of a top-level window created after the call began: every new
// child of the root window is asked for its Expose events as soon as it is created.
double waitForExposure(xcb_connection_t *connection, const QElapsedTimer &clock, qint64 deadlineMs)
{
    while (clock.elapsed() < deadlineMs) {
        xcb_generic_event_t *event = xcb_poll_for_event(connection);
        if (!event) {
            QThread::usleep(200);
            continue;
        }
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
            const auto *created = reinterpret_cast<xcb_create_notify_event_t *>(event);
            const uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
            xcb_change_window_attributes(connection, created->window, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(connection);
        } else if (type == XCB_EXPOSE) {
            free(event);
            return clock.nsecsElapsed() / 1e6;
        }
        free(event);
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const QString binDir = QCoreApplication::applicationDirPath();
    const QString client = binDir + QStringLiteral("/brallenvox");
    const QString sourceDir = QStringLiteral(BRALLENVOX_SOURCE_DIR);

    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        out << "no X display: run under xvfb-run\n";
        return 2;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &rootMask);
    xcb_flush(connection);

    QProcess demo;
    demo.start(QStringLiteral("python3"), {sourceDir + QStringLiteral("/tools/demoservice/demoservice.py"),
                                           QStringLiteral("--port"), QStringLiteral("0")});
    demo.waitForReadyRead(15000);
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("(http://127\\.0\\.0\\.1:\\d+)")).match(QString::fromUtf8(demo.readAll()));
    if (!match.hasMatch()) {
        out << "demo service did not start\n";
        return 2;
    }

    std::vector<Run> results;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir home;
        QDir(home.path()).mkpath(QStringLiteral("config/Brallenvox"));
        QFile settings(home.filePath(QStringLiteral("config/Brallenvox/client6.conf")));
        settings.open(QIODevice::WriteOnly);
        settings.write("[General]\ncheckBaseUrl=" + match.captured(1).toUtf8() + "\n");
        settings.close();
        QDir(home.path()).mkpath(QStringLiteral("runtime"));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);

        QElapsedTimer clock;
        clock.start();
        process.start(client, QStringList());
        Run run;
        run.exposedMs = waitForExposure(connection, clock, 20000);
        // Let discovery answer and the first paint settle before reading the memory.
        QThread::msleep(1500);
        const QString proc = QStringLiteral("/proc/%1/").arg(process.processId());
        run.rssKiB = procField(proc + QStringLiteral("status"), "VmRSS:");
        run.pssKiB = procField(proc + QStringLiteral("smaps_rollup"), "Pss:");
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished();
        results.push_back(run);
        out << QStringLiteral("run %1: exposed after %2 ms, RSS %3 KiB, PSS %4 KiB\n")
                   .arg(i + 1)
                   .arg(run.exposedMs, 0, 'f', 1)
                   .arg(run.rssKiB)
                   .arg(run.pssKiB);
        out.flush();
    }
    demo.terminate();
    demo.waitForFinished(5000);
    xcb_disconnect(connection);

    std::vector<double> exposed, rss, pss;
    for (const Run &run : results) {
        if (run.exposedMs >= 0)
            exposed.push_back(run.exposedMs);
        rss.push_back(run.rssKiB);
        pss.push_back(run.pssKiB);
    }
    out << QStringLiteral("process start to login window exposed: median %1 ms, min %2 ms, max %3 ms (%4 of %5 runs)\n")
               .arg(median(exposed), 0, 'f', 1)
               .arg(exposed.empty() ? -1 : *std::min_element(exposed.begin(), exposed.end()), 0, 'f', 1)
               .arg(exposed.empty() ? -1 : *std::max_element(exposed.begin(), exposed.end()), 0, 'f', 1)
               .arg(exposed.size())
               .arg(runs);
    out << QStringLiteral("resident memory with the login window shown: median RSS %1 KiB, median PSS %2 KiB\n")
               .arg(median(rss), 0, 'f', 0)
               .arg(median(pss), 0, 'f', 0);
    return 0;
}
