// Measures how long the user waits for the system proxy on connect (apply) and on
// disconnect (release), against the real GSettings keyfile store in a private home.
// Usage: systemproxybench [ITERATIONS]. Prints one line per operation in milliseconds:
// apply and release as the engine calls them, read, and rewrite (writing back the
// snapshot just read, which changes no key but still verifies the store).

#include "log/eventlog.h"
#include "proxy/proxyrecovery.h"
#include "proxy/systemproxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QVector>

#include <algorithm>
#include <cstdio>

namespace {

struct Figures
{
    QVector<double> samples;

    void add(const QElapsedTimer &timer) { samples.append(timer.nsecsElapsed() / 1e6); }
    double quantile(double q)
    {
        std::sort(samples.begin(), samples.end());
        return samples.at(qMin(samples.size() - 1, int(q * samples.size())));
    }
    void print(const char *name)
    {
        std::printf("%-10s n=%d median=%.3f ms p90=%.3f ms min=%.3f ms max=%.3f ms\n", name, int(samples.size()),
                    quantile(0.5), quantile(0.9), quantile(0.0), quantile(1.0));
    }
};

} // namespace

int main(int argc, char **argv)
{
    // GLib reads these once, before anything touches GSettings.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
    qputenv("GSETTINGS_BACKEND", "keyfile");

    QCoreApplication application(argc, argv);
    const int iterations = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 500;
    if (!initEventLog(home.filePath("logs")))
        return 1;

    QJsonObject user{{"flags", 3}, {"server", "http=proxy.example:3128;socks=socks.example:1080"},
                     {"bypass", "intranet.example;<local>"}, {"pac", "http://wpad.example/proxy.pac"}};
    QString error;
    if (!writeSystemProxy(user, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    Figures apply, release, read, write;
    ProxyRecovery recovery(home.filePath("data/Brallenvox/proxy-recovery.json"));
    QElapsedTimer timer;
    for (int i = 0; i < iterations; ++i) {
        timer.start();
        const bool applied = recovery.applySystemProxy(54392, &error);
        apply.add(timer);
        timer.start();
        const bool released = recovery.releaseSystemProxy(&error);
        release.add(timer);
        if (!applied || !released) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }

        QJsonObject snapshot;
        timer.start();
        readSystemProxy(&snapshot);
        read.add(timer);
        timer.start();
        writeSystemProxy(snapshot);
        write.add(timer);
    }
    std::printf("system proxy, GSettings keyfile backend, %d iterations\n", iterations);
    apply.print("apply");
    release.print("release");
    read.print("read");
    write.print("rewrite");
    return 0;
}
