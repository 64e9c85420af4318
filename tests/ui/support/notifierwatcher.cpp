// notifierwatcher: a panel's StatusNotifierItem watcher and host on the session bus, as KDE
// Plasma, waybar or GNOME's AppIndicator extension run it, reduced to what a tray icon
// talks to. It owns org.kde.StatusNotifierWatcher, says a host is registered, and reports
// on standard output, one line each:
//   ready                  the name is owned: a tray may register from now on
//   registered SERVICE MS  RegisterStatusNotifierItem arrived for SERVICE, MS milliseconds
//                          after the name became this watcher's
//   unregistered SERVICE   a registered item's bus name went away (its icon left the panel)
// It ends on SIGTERM (a panel restart) or when standard input closes (its test is gone).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

void report(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

class NotifierWatcher : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit NotifierWatcher(const QDBusConnection &bus)
        : m_owners(QString(), bus, QDBusServiceWatcher::WatchForUnregistration)
    {
        connect(&m_owners, &QDBusServiceWatcher::serviceUnregistered, this, &NotifierWatcher::itemGone);
    }

    // From now on registrations are timed.
    void nameOwned() { m_sinceOwned.start(); }

    QStringList registeredItems() const { return m_items; }
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString &serviceOrPath)
    {
        // Watchers accept an object path alone; the sender's name is the service then.
        const QString service = serviceOrPath.startsWith(QLatin1Char('/')) ? message().service() : serviceOrPath;
        if (!m_items.contains(service)) {
            m_items.append(service);
            m_owners.addWatchedService(service);
        }
        report(QStringLiteral("registered %1 %2").arg(service).arg(m_sinceOwned.elapsed()));
        emit StatusNotifierItemRegistered(service);
    }

    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    void itemGone(const QString &service)
    {
        m_items.removeAll(service);
        m_owners.removeWatchedService(service);
        report(QStringLiteral("unregistered ") + service);
        emit StatusNotifierItemUnregistered(service);
    }

    QDBusServiceWatcher m_owners;
    QStringList m_items;
    QElapsedTimer m_sinceOwned;
};

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "notifierwatcher: no session bus\n");
        return 1;
    }
    NotifierWatcher watcher(bus);
    // The object first, so that a tray which sees the name can already ask it.
    if (!bus.registerObject(kWatcherPath, &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                                | QDBusConnection::ExportAllProperties)
        || !bus.registerService(kWatcherService)) {
        std::fprintf(stderr, "notifierwatcher: cannot own %s\n", qPrintable(kWatcherService));
        return 1;
    }
    watcher.nameOwned();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    report(QStringLiteral("ready"));
    return QCoreApplication::exec();
}

#include "notifierwatcher.moc"
