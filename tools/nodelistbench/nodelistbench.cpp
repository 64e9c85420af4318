// nodelistbench [--nodes N] [--runs R]: a panel signed in with N nodes (default 10000),
// without a network (the service address points where nothing answers). Each run is a
// process of its own, so that its peak memory is its own; R runs (default 3) report their
// median, minimum and maximum:
//   panel ready        startSession() until the panel has painted on the screen;
//   longest stall      the largest lateness of a 10 ms timer while the panel is created
//                      and shown, and again while the shown panel is given its session
//                      anew (the list is rebuilt);
//   popup open         showPopup() until the list has painted and the event loop is back;
//   peak RSS           VmHWM of /proc/self/status at the end.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp"
//       build/bin/nodelistbench --nodes 10000 --runs 3
// (one command line). Every run keeps its settings in a temporary home of its own.

#include "service/session.h"
#include "ui/mainpanel.h"
#include "tools/benchmedian.h"

#include <QApplication>
#include <QComboBox>
#include <QAbstractItemView>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

const char kChildFlag[] = "--one-run";

// The longest gap between ticks of a 10 ms timer beyond its interval: how long the event
// loop was kept from running while it watched.
class StallWatch : public QObject
{
public:
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_last = 0;
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, (now - m_last) / 1e6 - kIntervalMs);
            m_last = now;
        });
        m_timer.start();
    }
    double stop()
    {
        m_timer.stop();
        // A stall still running when the watch ends counts too.
        m_longest = std::max(m_longest, (m_clock.nsecsElapsed() - m_last) / 1e6 - kIntervalMs);
        m_timer.disconnect(this);
        return std::max(m_longest, 0.0);
    }

private:
    static constexpr int kIntervalMs = 10;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    double m_longest = 0;
};

// Notes when `widget` has painted, from the first turn of the event loop after the paint.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *widget)
        : QObject(widget)
    {
        widget->installEventFilter(this);
    }
    bool painted() const { return m_painted; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, this, [this] { m_painted = true; });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
    bool m_painted = false;
};

bool waitFor(const std::function<bool()> &done, int timeoutMs = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

double elapsedMs(const QElapsedTimer &clock)
{
    return clock.nsecsElapsed() / 1e6;
}

long statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// N nodes as the service lists them: every seventh marked unusable, so both states and
// both icons are in the list.
QJsonObject loginReply(int count)
{
    QJsonArray nodes;
    for (int i = 0; i < count; ++i) {
        nodes.append(QJsonObject{{QStringLiteral("id"), i + 1},
                                 {QStringLiteral("servernameCN"), QStringLiteral("节点 %1").arg(i + 1)},
                                 {QStringLiteral("servernameEN"), QStringLiteral("node-%1").arg(i + 1)},
                                 {QStringLiteral("isValid"), i % 7 == 6 ? 0 : 1},
                                 {QStringLiteral("remoteAddr"), QStringLiteral("127.0.0.1")},
                                 {QStringLiteral("remotePort"), 40000 + i % 1000},
                                 {QStringLiteral("password"), QStringLiteral("pw-%1").arg(i)}});
    }
    const QJsonObject user{{QStringLiteral("user_id"), 1001}, {QStringLiteral("vip_level"), 3},
                           {QStringLiteral("name"), QStringLiteral("bench@example.com")},
                           {QStringLiteral("period"), QStringLiteral("2099-12-31")},
                           {QStringLiteral("vip"), QStringLiteral("永久会员")}};
    return {{QStringLiteral("code"), 200},
            {QStringLiteral("results"),
             QJsonObject{{QStringLiteral("ips"), nodes}, {QStringLiteral("user_info"), user}}}};
}

// One measured run; prints "name value" lines for the parent to gather.
int runOnce(int count)
{
    resetSession();
    setApiBaseUrl(QStringLiteral("http://127.0.0.1:9/clients/"));
    applyLoginResult(loginReply(count));

    std::vector<std::pair<std::string, double>> figures;
    StallWatch watch;
    QPointer<MainPanel> panel;
    QElapsedTimer clock;
    bool started = false;

    watch.start();
    QTimer::singleShot(20, [&] {
        clock.start();
        panel = new MainPanel();
        new PaintWatch(panel);
        started = true;
        panel->startSession();
    });
    if (!waitFor([&] { return started && panel && panel->findChild<PaintWatch *>()->painted(); })) {
        std::fprintf(stderr, "the panel never painted\n");
        return 1;
    }
    figures.emplace_back("panel ready (ms)", elapsedMs(clock));
    figures.emplace_back("stall showing the panel (ms)", watch.stop());

    auto *selector = panel->findChild<QComboBox *>(QStringLiteral("node_selector"));
    if (!selector || selector->count() == 0) {
        std::fprintf(stderr, "the node selector is empty\n");
        return 1;
    }

    // The shown panel given its session again: the list is built anew.
    watch.start();
    QTimer::singleShot(20, [&] { panel->startSession(); });
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();
    figures.emplace_back("stall rebuilding the list (ms)", watch.stop());

    PaintWatch *popupPainted = new PaintWatch(selector->view()->viewport());
    clock.start();
    selector->showPopup();
    if (!waitFor([&] { return popupPainted->painted(); })) {
        std::fprintf(stderr, "the node list never painted\n");
        return 1;
    }
    figures.emplace_back("popup open (ms)", elapsedMs(clock));
    selector->hidePopup();

    figures.emplace_back("peak RSS (MiB)", statusKib("VmHWM") / 1024.0);
    for (const auto &figure : figures)
        std::printf("%s\t%.1f\n", figure.first.c_str(), figure.second);
    std::fflush(stdout);
    delete panel.data();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Each run keeps its settings, and the panel its remembered node, in a home of its own.
    QTemporaryDir home;
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, QByteArray(home.path().toLocal8Bit() + '/' + name));
    const QString runtime = home.filePath(QStringLiteral("XDG_RUNTIME_DIR"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("GSETTINGS_BACKEND", "keyfile");

    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("nodes"), QStringLiteral("Nodes in the list."), QStringLiteral("N"),
                      QStringLiteral("10000")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Runs, one process each."), QStringLiteral("R"),
                      QStringLiteral("3")});
    parser.addOption({QString::fromLatin1(kChildFlag + 2), QStringLiteral("Measure once (used by the runs).")});
    parser.process(app);
    const int count = std::max(1, parser.value(QStringLiteral("nodes")).toInt());
    if (parser.isSet(QString::fromLatin1(kChildFlag + 2)))
        return runOnce(count);

    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    std::map<std::string, std::vector<double>> gathered;
    std::vector<std::string> order;
    for (int run = 0; run < runs; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kChildFlag), QStringLiteral("--nodes"), QString::number(count)});
        if (!child.waitForFinished(300000) || child.exitCode() != 0) {
            std::fprintf(stderr, "run %d failed\n", run + 1);
            return 1;
        }
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> parts = line.split('\t');
            if (parts.size() != 2)
                continue;
            const std::string name = parts.at(0).toStdString();
            if (!gathered.count(name))
                order.push_back(name);
            gathered[name].push_back(parts.at(1).toDouble());
        }
    }
    std::printf("%d nodes, %d runs (median, min, max)\n", count, runs);
    for (const std::string &name : order) {
        const std::vector<double> &values = gathered[name];
        std::printf("  %-32s %8.1f  (%.1f, %.1f)\n", name.c_str(), median(values),
                    *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    }
    return 0;
}
