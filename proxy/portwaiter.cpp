#include "proxy/portwaiter.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {

constexpr int kPollIntervalMs = 100;

} // namespace

PortWaiter::PortWaiter(QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(kPollIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &PortWaiter::poll);
    connect(m_socket, &QTcpSocket::connected, this, &PortWaiter::onConnected);
}

PortWaiter::~PortWaiter()
{
    // The socket may still report while it is destroyed.
    m_socket->disconnect(this);
}

void PortWaiter::start(quint16 port)
{
    m_port = port;
    m_timer->start();
    poll();
}

void PortWaiter::stop()
{
    m_timer->stop();
    m_socket->abort();
}

void PortWaiter::poll()
{
    // Aborting first drops a connect still pending from the last tick, so each tick is a fresh
    // attempt.
    m_socket->abort();
    m_socket->connectToHost(QHostAddress::LocalHost, m_port);
}

void PortWaiter::onConnected()
{
    stop();
    emit open();
}
