#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QSocketNotifier;
class QTimer;
class NetlinkChanges;

// Tells when the machine's network changed under a live connection (a default route, an
// address or a link came or went) and when the machine woke from sleep: the moments a
// connection that worked a second ago may have stopped working without anybody noticing.
// Cheap to keep for the whole run: one socket and the system bus, no timer while nothing
// happens. Create one per program (the panel owns it).
//
// Where it is wired: the panel creates one when it starts and connects it to each engine
// it makes (ProxyHelper::checkNow only acts while connected, so nothing runs otherwise):
//     m_systemEvents = new SystemEvents(this);                     // once, in the constructor
//     connect(m_systemEvents, &SystemEvents::networkChanged, m_engine, &ProxyHelper::checkNow);
//     connect(m_systemEvents, &SystemEvents::resumed, m_engine,
//             [engine = m_engine] { engine->checkNow(QStringLiteral("resumed from sleep")); });
// Without a system bus or a route socket the matching signal simply never comes.
class SystemEvents : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // Quiet time after the last change before networkChanged: bringing a link up or
        // roaming to another network is a burst of kernel news that ends in one signal.
        int settleMs = 400;
        // A burst that never goes quiet is still reported after this long.
        int maxDelayMs = 2000;
        // An already-open descriptor that delivers rtnetlink datagrams (a socket pair end
        // in tests); the monitor owns it from then on. -1: the kernel's route socket.
        int routeDescriptor = -1;
        // false: no system bus, as on a machine without one.
        bool useSystemBus = true;
    };

    explicit SystemEvents(QObject *parent = nullptr);
    explicit SystemEvents(const Options &options, QObject *parent = nullptr);
    ~SystemEvents() override;

    // True once the route socket is open and the kernel has described the network as it
    // is now: changes count from then on.
    bool isWatchingNetwork() const;
    bool isWatchingSleep() const { return m_watchingSleep; }

signals:
    // After a burst of changes that matter; `reason` lists what changed, for the log
    // (e.g. "IPv4 default route removed; link down"). Held while the machine sleeps.
    void networkChanged(const QString &reason);
    // The machine is about to sleep / has woken up; each once per announcement.
    void aboutToSleep();
    void resumed();

private slots:
    // The system bus's announcements (login manager and network manager).
    void onPrepareForSleep(bool sleeping);
    void onNetworkManagerState(uint state);

private:
    // Platform part.
    bool openRouteSocket();
    void readRouteSocket();
    void askNextDump();
    void closeRouteSocket();
    bool watchSystemBus();

    void noteNetworkChange(const QStringList &reasons);
    void reportNetworkChange();

    Options m_options;
    int m_routeDescriptor = -1;
    quint32 m_routePort = 0;
    QSocketNotifier *m_routeNotifier = nullptr;
    // Defined by the platform part, the only one that knows the type.
    struct NetlinkChangesDeleter
    {
        void operator()(NetlinkChanges *changes) const;
    };
    std::unique_ptr<NetlinkChanges, NetlinkChangesDeleter> m_netlink;
    bool m_watchingSleep = false;
    bool m_sleeping = false;

    QTimer *m_settleTimer = nullptr;
    QElapsedTimer m_burstStarted;
    QStringList m_pendingReasons;
};
