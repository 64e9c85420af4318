#include "proxy/systemevents.h"

#include "log/eventlog.h"
#include "proxy/netlinkchanges_linux.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// NetworkManager's NM_STATE_CONNECTED_GLOBAL: it reached the internet again.
constexpr uint kNetworkManagerConnectedGlobal = 70;
// Big enough for any one datagram the kernel sends on a route socket (it fills a page
// at most per message batch; a dump may use up to 32 KiB).
constexpr int kDatagramBufferSize = 32 * 1024;

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kNetworkManager = QStringLiteral("org.freedesktop.NetworkManager");

} // namespace

void SystemEvents::NetlinkChangesDeleter::operator()(NetlinkChanges *changes) const
{
    delete changes;
}

SystemEvents::~SystemEvents()
{
    closeRouteSocket();
}

bool SystemEvents::isWatchingNetwork() const
{
    return m_routeDescriptor >= 0 && m_netlink->isPictureComplete();
}

bool SystemEvents::openRouteSocket()
{
    m_netlink.reset(new NetlinkChanges);
    int descriptor = m_options.routeDescriptor;
    if (descriptor < 0) {
        descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (descriptor < 0) {
            logEvent(QStringLiteral("network_monitor_unavailable"),
                     {{QStringLiteral("message"), QString::fromLocal8Bit(std::strerror(errno))}});
            return false;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE
                | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
        if (::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            logEvent(QStringLiteral("network_monitor_unavailable"),
                     {{QStringLiteral("message"), QString::fromLocal8Bit(std::strerror(errno))}});
            ::close(descriptor);
            return false;
        }
        socklen_t size = sizeof address;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            m_routePort = address.nl_pid;
    } else {
        // A descriptor from outside: reads must never block the event loop.
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
    m_routeDescriptor = descriptor;
    m_routeNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_routeNotifier, &QSocketNotifier::activated, this, &SystemEvents::readRouteSocket);
    // The picture of links, addresses and routes the changes are measured against.
    askNextDump();
    return true;
}

void SystemEvents::askNextDump()
{
    if (m_routeDescriptor < 0 || m_netlink->isDumping())
        return;
    const QByteArray request = m_netlink->nextDumpRequest();
    if (!request.isEmpty())
        ::send(m_routeDescriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
}

void SystemEvents::readRouteSocket()
{
    QByteArray buffer(kDatagramBufferSize, Qt::Uninitialized);
    QStringList reasons;
    for (;;) {
        const ssize_t received = ::recv(m_routeDescriptor, buffer.data(), size_t(buffer.size()), MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // The kernel dropped news the socket had no room for: what the network
                // looks like is unknown now, so it counts as a change and is read afresh.
                reasons.append(QStringLiteral("network news lost"));
                m_netlink->forget();
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                logEvent(QStringLiteral("network_monitor_stopped"),
                         {{QStringLiteral("message"), QString::fromLocal8Bit(std::strerror(errno))}});
                closeRouteSocket();
                return;
            }
            break;
        }
        if (received == 0) {
            // The other end of an injected socket went away.
            closeRouteSocket();
            break;
        }
        if (received > buffer.size()) {
            // Cut short: the part that came is read, the rest is lost like an overrun.
            reasons.append(QStringLiteral("network news lost"));
            m_netlink->forget();
        }
        reasons += m_netlink->read(buffer.left(int(qMin<ssize_t>(received, buffer.size()))), m_routePort);
    }
    askNextDump();
    reasons.removeDuplicates();
    noteNetworkChange(reasons);
}

void SystemEvents::closeRouteSocket()
{
    if (m_routeNotifier) {
        m_routeNotifier->setEnabled(false);
        m_routeNotifier->deleteLater();
        m_routeNotifier = nullptr;
    }
    if (m_routeDescriptor >= 0) {
        ::close(m_routeDescriptor);
        m_routeDescriptor = -1;
    }
}

bool SystemEvents::watchSystemBus()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // Containers and minimal installs have no system bus; say so once per run.
        static bool told = false;
        if (!told) {
            told = true;
            logEvent(QStringLiteral("system_bus_unavailable"),
                     {{QStringLiteral("message"), bus.lastError().message()}});
        }
        return false;
    }
    // The sender is named, so only the real login and network managers are heard.
    const bool sleep = bus.connect(kLogin1, QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    bus.connect(kNetworkManager, QStringLiteral("/org/freedesktop/NetworkManager"), kNetworkManager,
                QStringLiteral("StateChanged"), this, SLOT(onNetworkManagerState(uint)));
    return sleep;
}

void SystemEvents::onNetworkManagerState(uint state)
{
    if (state == kNetworkManagerConnectedGlobal)
        noteNetworkChange({QStringLiteral("network manager connected")});
}
