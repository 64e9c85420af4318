#pragma once

#include <QObject>

class QTcpSocket;
class QTimer;

// Waits for a port on 127.0.0.1 to accept connections, as the proxy core's listener does
// some time after the process started: tries to connect now and then every 100 ms.
class PortWaiter : public QObject
{
    Q_OBJECT
public:
    explicit PortWaiter(QObject *parent = nullptr);
    ~PortWaiter() override;

    void start(quint16 port);
    // Ends the wait; open() does not follow.
    void stop();

signals:
    // A connection to the port succeeded (and was closed again); the wait is over.
    void open();

private:
    void poll();
    void onConnected();

    QTcpSocket *m_socket = nullptr;
    QTimer *m_timer = nullptr;
    quint16 m_port = 0;
};
