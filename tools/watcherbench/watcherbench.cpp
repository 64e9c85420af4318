// Kills a connected client (SIGKILL) again and again, with the real engine and core
// against a local trojan node and the GSettings keyfile store in a private directory,
// and measures how long the desktop's proxy settings point at the dead port: from the
// kill until the store holds the user's proxy again. Then disconnects and exits
// normally and counts the watchers left behind.
//   watcherbench [ROUNDS]
// Needs BRALLENVOX_BIN_DIR (the built client, its core and the engine driver).
#include <gio/gio.h>

#include "log/eventlog.h"
#include "proxy/enginetesting.h"
#include "proxy/proxysettingsfixture.h"
#include "support/childprocess.h"
#include "support/eventlogreader.h"
#include "support/localtestnode.h"
#include "support/testenvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace {

// Upper bound on each kill's wait for the store to recover and for the watcher to go; a store that
// is still not back by then is recorded as -1.
constexpr int kGiveUpMs = 10000;

// State shared by every round: the private home, the local node, the environment used to list the
// proxy settings, the user's settings as listed once before any round (the reference every round
// compares against) and the keyfile path that userProxyInStore reads.
struct Bench
{
    QTemporaryDir home;
    LocalTestNode node;
    QProcessEnvironment environment;
    QStringList userSettings;
    QString keyfile;
};

// Runs the event loop (the node's HTTPS responder lives in this process) until `done`.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // `done` is checked before the clock, so a condition that already holds returns true at once.
    // Between checks the loop serves events for at most 5 ms and sleeps 0.5 ms, and it gives up
    // once more than `timeoutMs` has passed.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

// The user's proxy is back when the store names the user's host again. Read straight
// from the keyfile: it is what every other program reads.
bool userProxyInStore(const QString &keyfile)
{
    // The file is loaded afresh on each call, and a missing or unreadable file counts as not back.
    // The keyfile holds GVariant text, so the host is compared with its quotes, the same form main
    // writes with setProxyKey.
    GKeyFile *file = g_key_file_new();
    bool back = false;
    if (g_key_file_load_from_file(file, QFile::encodeName(keyfile).constData(), G_KEY_FILE_NONE, nullptr)) {
        gchar *host = g_key_file_get_value(file, "system/proxy/http", "host", nullptr);
        back = host && QByteArray(host) == "'user.example'";
        g_free(host);
    }
    g_key_file_free(file);
    return back;
}

// Returns null when the settings file cannot be written, the driver does not start, it ends or
// stays silent for 30 s, or its first line is not "connected".
std::unique_ptr<ChildProcess> startConnectedDriver(Bench &bench)
{
    QJsonArray probeUrls;
    for (const QUrl &url : bench.node.probeUrls())
        probeUrls.append(url.toString());
    // manage_system_proxy makes the engine apply its own proxy, which is what the kill leaves
    // behind; the port comes from freeLocalPort and the node from the local server.
    const QJsonObject settings{{"core", coreBinaryPath()},
                               {"port", freeLocalPort()},
                               {"manage_system_proxy", true},
                               {"certificate", bench.node.certificates().caCertificatePath()},
                               {"probe_urls", probeUrls},
                               {"node", bench.node.server().nodeObject(1)}};
    const QString settingsPath = bench.home.filePath(QStringLiteral("driver.json"));
    QFile file(settingsPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return nullptr;
    file.write(QJsonDocument(settings).toJson());
    file.close();

    auto driver = std::make_unique<ChildProcess>();
    driver->start(qEnvironmentVariable("BRALLENVOX_BIN_DIR") + QStringLiteral("/enginedriver"), {settingsPath});
    ChildProcess *process = driver.get();
    // The wait also ends when the driver has exited, so a driver that dies early does not cost the
    // full 30 s; readLine then gives nothing and the check fails.
    if (!driver->waitForStarted()
        || !waitUntil([process] { return process->canReadLine() || process->state() == QProcess::NotRunning; }, 30000)
        || driver->readLine().trimmed() != "connected")
        return nullptr;
    return driver;
}

// Reads the whole event log on each call and looks for a proxy_watcher_started event with this
// pid. JSON numbers arrive as doubles, so the pid is compared as a double.
bool watcherStarted(qint64 watcher)
{
    for (const QJsonObject &event : eventsNamed(readEvents(dataDirectory() + QStringLiteral("/logs")),
                                                QStringLiteral("proxy_watcher_started"))) {
        if (event.value(QStringLiteral("pid")).toDouble() == double(watcher))
            return true;
    }
    return false;
}

// Takes the first field after "VmRSS:": a line "VmRSS:     5120 kB" gives 5120. It returns 0 when
// the process is gone or the line is absent.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// `values` is taken by copy, so sorting leaves the caller's list alone. The index is fraction ×
// size, clamped to the last element: with 20 values, 0.9 gives index 18 and 1 gives 20, clamped to
// 19. An empty list gives 0.
double percentile(QList<double> values, double fraction)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int index = std::min(int(values.size()) - 1, int(fraction * values.size()));
    return values.at(index);
}

void report(const char *name, const QList<double> &values, int rounds)
{
    // -1 marks a round whose proxy never came back. Such rounds count in neither `within` nor the
    // statistics, but the raw sample line still prints them.
    const int within = int(std::count_if(values.begin(), values.end(), [](double v) { return v >= 0 && v <= 1000; }));
    const QList<double> measured = [&] {
        QList<double> kept;
        for (double v : values)
            if (v >= 0)
                kept.append(v);
        return kept;
    }();
    std::printf("%s\n  back within 1 s: %d of %d\n", name, within, rounds);
    if (measured.isEmpty())
        return;
    std::printf("  min %.1f  median %.1f  p90 %.1f  max %.1f ms\n  samples:", percentile(measured, 0),
                percentile(measured, 0.5), percentile(measured, 0.9), percentile(measured, 1));
    for (double v : values)
        std::printf(" %.0f", v);
    std::printf("\n");
}

// One kill: milliseconds until the user's proxy is in the store, -1 when it never came
// back. `steady` waits until the watcher is up first; otherwise the kill follows the
// connection at once, while the watcher may still be starting.
double killOnce(Bench &bench, bool steady, QStringList *faults, QList<double> *watcherRss)
{
    // A failed connection is recorded as a fault and as -1, so every round adds exactly one value.
    std::unique_ptr<ChildProcess> driver = startConnectedDriver(bench);
    if (!driver) {
        faults->append(QStringLiteral("connection failed"));
        return -1;
    }
    // Exactly one watcher is expected for the connected driver. A different count is a fault, but
    // the round goes on.
    const qint64 owner = driver->processId();
    const QList<qint64> watchers = watcherProcesses(owner);
    if (watchers.size() != 1)
        faults->append(QStringLiteral("%1 watchers while connected").arg(watchers.size()));
    // In steady rounds the wait for the watcher's start event is capped at 30 s and its result is
    // ignored; the watcher's memory is sampled right after.
    if (steady && !watchers.isEmpty()) {
        waitUntil([&] { return watcherStarted(watchers.first()); }, 30000);
        watcherRss->append(double(residentKiB(watchers.first())));
    }
    // While connected, the engine's proxy should be in the store, so finding the user's host here
    // means the proxy was never applied.
    if (userProxyInStore(bench.keyfile))
        faults->append(QStringLiteral("proxy not applied while connected"));

    // The clock starts just before the kill. The keyfile is then polled every 200 µs, without
    // running the event loop, until the user's host appears or kGiveUpMs passes.
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(owner), SIGKILL);
    double elapsed = -1;
    while (clock.elapsed() < kGiveUpMs) {
        if (userProxyInStore(bench.keyfile)) {
            elapsed = clock.nsecsElapsed() / 1e6;
            break;
        }
        QThread::usleep(200);
    }
    // Collects the killed driver before the checks below, which look for what it left behind.
    driver->waitForFinished();

    // Exactly the user's settings, the record and the engine directory gone, no watcher.
    if (!waitUntil([&] { return watcherProcesses(owner).isEmpty(); }, kGiveUpMs))
        faults->append(QStringLiteral("watcher left after the recovery"));
    // The whole listing must equal the one taken before the rounds, not only the host key.
    if (listProxySettings(bench.environment) != bench.userSettings)
        faults->append(QStringLiteral("settings differ from the user's after the recovery"));
    if (QFile::exists(dataDirectory() + QStringLiteral("/proxy-recovery.json")))
        faults->append(QStringLiteral("recovery file left"));
    if (!engineDirectories().isEmpty())
        faults->append(QStringLiteral("engine directory left"));
    // Collects every child that has already ended, without blocking. The subreaper set in main
    // makes orphaned watchers children of this process, so they are collected here.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return elapsed;
}

// One normal end: "disconnect" or "quit". Returns the watchers of the client left at the
// moment the client reports it (or its process has ended).
int endNormally(Bench &bench, const QByteArray &command, QList<double> *durations, QStringList *faults)
{
    // Returns 0 watchers left on a failed connection, so such a round adds nothing to the counts
    // in main.
    std::unique_ptr<ChildProcess> driver = startConnectedDriver(bench);
    if (!driver) {
        faults->append(QStringLiteral("connection failed"));
        return 0;
    }
    const qint64 owner = driver->processId();
    const QList<qint64> watchers = watcherProcesses(owner);
    if (watchers.size() != 1)
        faults->append(QStringLiteral("%1 watchers while connected").arg(watchers.size()));
    else
        waitUntil([&] { return watcherStarted(watchers.first()); }, 30000);

    QElapsedTimer clock;
    clock.start();
    // The time runs from sending the command: for "quit" until the driver process has ended,
    // otherwise until the driver writes a line. A 30 s timeout is still recorded as a duration.
    driver->write(command + '\n');
    ChildProcess *process = driver.get();
    if (command == "quit")
        waitUntil([process] { return process->state() == QProcess::NotRunning; }, 30000);
    else
        waitUntil([process] { return process->canReadLine(); }, 30000);
    durations->append(clock.nsecsElapsed() / 1e6);
    // Watchers are counted at that very moment, without waiting, so a watcher that is still
    // exiting counts as left.
    const int left = int(watcherProcesses(owner).size());
    if (listProxySettings(bench.environment) != bench.userSettings)
        faults->append(QStringLiteral("settings differ from the user's after %1").arg(QString::fromLatin1(command)));
    // Ends the driver after a disconnect; after "quit" it has already exited.
    driver->stop();
    return left;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // A non-numeric argument gives 0, so no round runs and the medians print as 0.
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    // Orphaned watchers end here, not at init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Bench bench;
    // Both directories are isolated before anything touches GSettings. isolateProxySettings fails
    // when GLib has already read its directories.
    isolateUserDirectories(bench.home.path());
    if (!isolateProxySettings(bench.home.path())) {
        std::fprintf(stderr, "GLib read its directories before they could be isolated\n");
        return 1;
    }
    bench.environment = proxySettingsEnvironment(bench.home.path());
    // This is where GLib's keyfile backend keeps its settings under the private config directory;
    // the file is read directly by userProxyInStore.
    bench.keyfile = bench.home.filePath(QStringLiteral("config/glib-2.0/settings/keyfile"));
    initEventLog(bench.home.filePath(QStringLiteral("bench-logs")));
    QString error;
    if (!bench.node.start(&error)) {
        std::fprintf(stderr, "cannot start the local node: %s\n", qPrintable(error));
        return 1;
    }
    useOnlyTestRoots(bench.node.certificates());

    // The user's proxy is manual with http host user.example on port 3128. The listing taken right
    // after is the reference every round compares against.
    resetProxySettings();
    setProxyKey("", "mode", "'manual'");
    setProxyKey("http", "host", "'user.example'");
    setProxyKey("http", "port", "3128");
    bench.userSettings = listProxySettings(bench.environment);

    QStringList faults;
    QList<double> watcherRss;
    QList<double> steady;
    QList<double> atOnce;
    // Both kill series come first, then both normal-end series, each `rounds` long. They all add
    // to one fault list, and watcherRss is filled only by steady rounds.
    for (int round = 0; round < rounds; ++round)
        steady.append(killOnce(bench, true, &faults, &watcherRss));
    for (int round = 0; round < rounds; ++round)
        atOnce.append(killOnce(bench, false, &faults, &watcherRss));

    QList<double> disconnects;
    QList<double> exits;
    int leftAfterDisconnect = 0;
    int leftAfterExit = 0;
    for (int round = 0; round < rounds; ++round)
        leftAfterDisconnect += endNormally(bench, "disconnect", &disconnects, &faults);
    for (int round = 0; round < rounds; ++round)
        leftAfterExit += endNormally(bench, "quit", &exits, &faults);

    std::printf("SIGKILL of a connected client -> user's proxy back in the settings store, %d rounds each\n", rounds);
    report("kill once the watcher is up", steady, rounds);
    report("kill the moment the connection is reported (watcher may still be starting)", atOnce, rounds);
    // The median is 0 when no steady round sampled a watcher.
    std::printf("watcher resident memory: median %.0f KiB\n", percentile(watcherRss, 0.5));
    std::printf("normal disconnects: %d, watchers left: %d (disconnect round trip median %.1f ms, max %.1f)\n",
                rounds, leftAfterDisconnect, percentile(disconnects, 0.5), percentile(disconnects, 1));
    std::printf("normal exits: %d, watchers left: %d (quit until exit median %.1f ms, max %.1f)\n", rounds,
                leftAfterExit, percentile(exits, 0.5), percentile(exits, 1));
    std::printf("faults: %s\n", faults.isEmpty() ? "none" : qPrintable(faults.join(QStringLiteral("; "))));
    return 0;
}
