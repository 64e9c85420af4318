#pragma once

#include <QProcess>
#include <QString>

// The login and network managers, played on the private system bus by
// tests/support/systembus_standin.py (the test runs under tests/support/with-system-bus.sh).
class SystemBusStandIn
{
public:
    SystemBusStandIn() = default;
    SystemBusStandIn(const SystemBusStandIn &) = delete;
    SystemBusStandIn &operator=(const SystemBusStandIn &) = delete;
    ~SystemBusStandIn();

    // Starts the stand-in; true once it owns both names.
    bool start();

    // Has the stand-in announce `what` ("sleep", "wake", "nm-state:N"); returns once the
    // announcement has gone out, with the bus's error text when it could not be made.
    QString emitAnnouncement(const QString &what);

private:
    QProcess m_process;
};
