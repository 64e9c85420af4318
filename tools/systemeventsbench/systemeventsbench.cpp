// Idles an event loop for a while, first bare and then with a SystemEvents in it, and
// reports for each stretch the context switches of every thread of the process (each one
// a wakeup) and the CPU time used; then how long creating the monitor takes. With nothing
// changing on the machine the monitor should add no wakeups at all.
//   systemeventsbench [IDLE_SECONDS]
// Run it in a quiet network namespace (`unshare -rn systemeventsbench`) so that no real
// change interferes, and under tests/support/with-system-bus.sh to include the system bus.
#include "proxy/systemevents.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

struct Usage
{
    qint64 switches = 0; // voluntary + involuntary, all threads
    qint64 cpuMicroseconds = 0;
    int threads = 0;
};

Usage usageNow()
{
    Usage usage;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    usage.threads = tasks.size();
    for (const QString &task : tasks) {
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                usage.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    usage.cpuMicroseconds = qint64(self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1000000
            + self.ru_utime.tv_usec + self.ru_stime.tv_usec;
    return usage;
}

// The switches and CPU time of an idle stretch of the event loop.
Usage idle(int seconds)
{
    const Usage before = usageNow();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    Usage after = usageNow();
    after.switches -= before.switches;
    after.cpuMicroseconds -= before.cpuMicroseconds;
    return after;
}

void report(const char *what, const Usage &usage, int seconds)
{
    std::printf("%-28s %6lld wakeups (%.2f/s), %7.3f ms CPU, %d threads\n", what,
                static_cast<long long>(usage.switches), double(usage.switches) / seconds,
                double(usage.cpuMicroseconds) / 1000.0, usage.threads);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 10;

    // Let start-up settle (the event loop's first turns, lazy loading).
    idle(1);
    const Usage bare = idle(seconds);
    report("bare event loop", bare, seconds);

    QElapsedTimer creation;
    creation.start();
    auto *events = new SystemEvents(&app);
    const qint64 createdNs = creation.nsecsElapsed();
    int changes = 0, wakes = 0;
    QObject::connect(events, &SystemEvents::networkChanged, [&changes] { ++changes; });
    QObject::connect(events, &SystemEvents::resumed, [&wakes] { ++wakes; });
    // Until the kernel has described the network (three short dumps).
    QElapsedTimer ready;
    ready.start();
    while (!events->isWatchingNetwork() && ready.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("created in %.3f ms, network described after %.3f ms; network %s, sleep %s\n",
                double(createdNs) / 1e6, double(ready.nsecsElapsed()) / 1e6,
                events->isWatchingNetwork() ? "watched" : "NOT watched",
                events->isWatchingSleep() ? "watched" : "not watched (no system bus)");

    idle(1);
    const Usage watching = idle(seconds);
    report("with the monitor", watching, seconds);
    std::printf("monitor's extra wakeups: %lld over %d s; signals while idle: %d network, %d resume\n",
                static_cast<long long>(watching.switches - bare.switches), seconds, changes, wakes);
    return 0;
}
