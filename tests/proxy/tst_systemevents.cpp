#include "proxy/systemevents.h"

#include "log/eventlog.h"
#include "support/eventlogreader.h"
#include "support/systembusstandin.h"
#include "support/testenvironment.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

// Network news is written into one end of a socket pair the monitor reads as it would the
// kernel's route socket; the login and network managers are a stand-in on a private system
// bus (tests/support/with-system-bus.sh). tst_systemevents_isolated runs the two functions
// that need no bus and a network namespace of their own, where real links come and go.

namespace {

// ---- Crafted rtnetlink messages ------------------------------------------------------

template<typename T>
QByteArray bytesOf(const T &value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
}

QByteArray attribute(quint16 type, const QByteArray &data)
{
    rtattr header{};
    header.rta_len = quint16(RTA_LENGTH(data.size()));
    header.rta_type = type;
    QByteArray bytes = bytesOf(header) + data;
    bytes.append(QByteArray(int(RTA_ALIGN(bytes.size())) - bytes.size(), '\0'));
    return bytes;
}

QByteArray message(quint16 type, const QByteArray &payload, quint32 sequence = 0, quint32 port = 0,
                   quint16 flags = 0)
{
    nlmsghdr header{};
    header.nlmsg_len = quint32(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = port;
    QByteArray bytes = bytesOf(header) + payload;
    bytes.append(QByteArray(int(NLMSG_ALIGN(bytes.size())) - bytes.size(), '\0'));
    return bytes;
}

QByteArray link(int index, bool up, bool loopback = false)
{
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = (up ? IFF_UP | IFF_RUNNING : 0) | (loopback ? IFF_LOOPBACK : 0);
    return bytesOf(info) + attribute(IFLA_IFNAME, QByteArray("eth") + QByteArray::number(index) + '\0');
}

QByteArray address(int family, int index, const QByteArray &bytes, int prefix, int scope = RT_SCOPE_UNIVERSE)
{
    ifaddrmsg info{};
    info.ifa_family = quint8(family);
    info.ifa_prefixlen = quint8(prefix);
    info.ifa_scope = quint8(scope);
    info.ifa_index = quint32(index);
    return bytesOf(info) + attribute(IFA_ADDRESS, bytes) + attribute(IFA_LOCAL, bytes);
}

QByteArray route(int family, int destinationLength, quint32 table, const QByteArray &gateway, quint32 oif,
                 int type = RTN_UNICAST, unsigned flags = 0)
{
    rtmsg info{};
    info.rtm_family = quint8(family);
    info.rtm_dst_len = quint8(destinationLength);
    info.rtm_table = quint8(table < 256 ? table : RT_TABLE_UNSPEC);
    info.rtm_protocol = RTPROT_BOOT;
    info.rtm_scope = RT_SCOPE_UNIVERSE;
    info.rtm_type = quint8(type);
    info.rtm_flags = flags;
    return bytesOf(info) + attribute(RTA_TABLE, bytesOf(table)) + attribute(RTA_GATEWAY, gateway)
            + attribute(RTA_OIF, bytesOf(oif));
}

const QByteArray kGateway4("\xc0\xa8\x01\x01", 4);          // 192.168.1.1
const QByteArray kAddress4("\xc0\xa8\x01\x17", 4);          // 192.168.1.23
const QByteArray kAddress6 = QByteArray::fromHex("20010db8000000000000000000000023");
const QByteArray kLinkLocal6 = QByteArray::fromHex("fe800000000000000000000000000023");
const QByteArray kGateway6 = QByteArray::fromHex("fe800000000000000000000000000001");

// The picture the kernel describes before any news: link 2 up with both addresses and
// both default routes, link 3 down. Written as news; answerDumps makes them dump replies.
const QByteArray kDumpedLinks = message(RTM_NEWLINK, link(2, true)) + message(RTM_NEWLINK, link(3, false))
        + message(RTM_NEWLINK, link(1, true, true));
const QByteArray kDumpedAddresses = message(RTM_NEWADDR, address(AF_INET, 2, kAddress4, 24))
        + message(RTM_NEWADDR, address(AF_INET6, 2, kAddress6, 64));
const QByteArray kDumpedRoutes = message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, kGateway4, 2))
        + message(RTM_NEWROUTE, route(AF_INET6, 0, RT_TABLE_MAIN, kGateway6, 2));

// Appended to a case's news: a default route in a table of its own, which always counts.
// When the signal's reason is the case's reason plus this one and nothing more, whatever
// the case sent before it in the same read was weighed and found (un)important.
const QByteArray kSentinel = message(RTM_NEWROUTE, route(AF_INET6, 0, 77, kGateway6, 3));
const QString kSentinelReason = QStringLiteral("IPv6 default route added");

// The monitor's end of a socket pair; the test writes the kernel's part into the other.
class RouteFeed
{
public:
    RouteFeed()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
            m_ours = ends[0];
            m_theirs = ends[1];
        }
    }
    ~RouteFeed()
    {
        if (m_ours >= 0)
            ::close(m_ours);
    }
    RouteFeed(const RouteFeed &) = delete;
    RouteFeed &operator=(const RouteFeed &) = delete;

    // Handed to SystemEvents, which closes it.
    int takeMonitorEnd()
    {
        const int end = m_theirs;
        m_theirs = -1;
        return end;
    }

    bool write(const QByteArray &datagram) const
    {
        return ::send(m_ours, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL) == datagram.size();
    }

    bool hasRequest() const
    {
        char byte;
        return ::recv(m_ours, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    }

    // The monitor's next dump request (empty if none is there).
    QByteArray takeRequest() const
    {
        QByteArray buffer(4096, '\0');
        const ssize_t size = ::recv(m_ours, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT);
        return size > 0 ? buffer.left(int(size)) : QByteArray();
    }

    static nlmsghdr header(const QByteArray &request)
    {
        nlmsghdr header{};
        if (request.size() >= int(sizeof header))
            std::memcpy(&header, request.constData(), sizeof header);
        return header;
    }

    // Answers the three dumps the way the kernel does (NLM_F_MULTI, then NLMSG_DONE),
    // one datagram each, in the order the monitor asks; each argument is a run of
    // messages as news.
    void answerDumps(const QByteArray &links, const QByteArray &addresses, const QByteArray &routes) const
    {
        const QVector<QPair<int, QByteArray>> steps = {
            {RTM_GETLINK, links}, {RTM_GETADDR, addresses}, {RTM_GETROUTE, routes}};
        for (int step = 0; step < steps.size(); ++step) {
            QTRY_VERIFY(hasRequest());
            const QByteArray request = takeRequest();
            const nlmsghdr asked = header(request);
            QCOMPARE(int(asked.nlmsg_type), steps[step].first);
            QCOMPARE(int(asked.nlmsg_flags), NLM_F_REQUEST | NLM_F_DUMP);
            QByteArray reply = asDumpReply(steps[step].second, asked.nlmsg_seq);
            reply += message(NLMSG_DONE, bytesOf(0), asked.nlmsg_seq, 0, NLM_F_MULTI);
            QVERIFY(write(reply));
        }
    }

private:
    // The same messages, re-headed as parts of the dump reply to request `sequence`.
    static QByteArray asDumpReply(const QByteArray &notifications, quint32 sequence)
    {
        QByteArray reply;
        int offset = 0;
        while (offset + int(sizeof(nlmsghdr)) <= notifications.size()) {
            const nlmsghdr one = header(notifications.mid(offset));
            reply += message(one.nlmsg_type, notifications.mid(offset + NLMSG_HDRLEN, int(one.nlmsg_len) - NLMSG_HDRLEN),
                             sequence, 0, NLM_F_MULTI);
            offset += int(NLMSG_ALIGN(one.nlmsg_len));
        }
        return reply;
    }

    int m_ours = -1;
    int m_theirs = -1;
};

SystemEvents::Options feedOptions(RouteFeed &feed, int settleMs = 50)
{
    SystemEvents::Options options;
    options.routeDescriptor = feed.takeMonitorEnd();
    options.useSystemBus = false;
    options.settleMs = settleMs;
    options.maxDelayMs = 60000;
    return options;
}

// Starts `standIn` on the private system bus and a monitor that hears it there as well as
// `feed`'s news; null when there is no system bus or the stand-in did not come up.
std::unique_ptr<SystemEvents> monitorOnTheBus(SystemBusStandIn &standIn, RouteFeed &feed)
{
    if (!QDBusConnection::systemBus().isConnected()) {
        qWarning("no system bus");
        return nullptr;
    }
    if (!standIn.start()) {
        qWarning("the stand-in for the login and network managers did not start");
        return nullptr;
    }
    SystemEvents::Options options = feedOptions(feed);
    options.useSystemBus = true;
    return std::make_unique<SystemEvents>(options);
}

} // namespace

class TestSystemEvents : public QObject
{
    Q_OBJECT
private slots:
    void newsIsWeighedAgainstThePicture_data();
    void newsIsWeighedAgainstThePicture();
    void aBurstIsOneSignal();
    void brokenNewsIsSkipped_data();
    void brokenNewsIsSkipped();
    void lostNewsCountsAndRereadsTheNetwork();
    void sleepAndWakeFromTheLoginManager();
    void networkManagerConnectedCounts();
    void noSystemBus();
    void realNetworkNamespace();
};

void TestSystemEvents::newsIsWeighedAgainstThePicture_data()
{
    QTest::addColumn<QByteArray>("news");
    QTest::addColumn<QString>("reason");

    const QByteArray otherGateway("\xc0\xa8\x01\xfe", 4);
    const QByteArray otherAddress("\xc0\xa8\x02\x05", 4);
    QTest::newRow("default route added")
        << message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, otherGateway, 3)) << "IPv4 default route added";
    QTest::newRow("default route removed")
        << message(RTM_DELROUTE, route(AF_INET6, 0, RT_TABLE_MAIN, kGateway6, 2)) << "IPv6 default route removed";
    QTest::newRow("default route put back as it was")
        << message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, kGateway4, 2)) << "";
    QTest::newRow("unknown default route removed")
        << message(RTM_DELROUTE, route(AF_INET, 0, RT_TABLE_MAIN, otherGateway, 3)) << "";
    QTest::newRow("route to a subnet")
        << message(RTM_NEWROUTE, route(AF_INET, 24, RT_TABLE_MAIN, kGateway4, 2)) + message(RTM_DELROUTE, route(AF_INET, 16, RT_TABLE_MAIN, kGateway4, 2))
        << "";
    QTest::newRow("local table, unreachable and cached routes")
        << message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_LOCAL, kGateway4, 3))
               + message(RTM_NEWROUTE, route(AF_INET6, 0, RT_TABLE_MAIN, kGateway6, 3, RTN_UNREACHABLE))
               + message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, otherGateway, 3, RTN_UNICAST, RTM_F_CLONED))
        << "";
    QTest::newRow("address added")
        << message(RTM_NEWADDR, address(AF_INET, 3, otherAddress, 24)) << "IPv4 address added";
    QTest::newRow("address removed")
        << message(RTM_DELADDR, address(AF_INET6, 2, kAddress6, 64)) << "IPv6 address removed";
    QTest::newRow("address lifetime refreshed")
        << message(RTM_NEWADDR, address(AF_INET6, 2, kAddress6, 64)) + message(RTM_NEWADDR, address(AF_INET, 2, kAddress4, 24))
        << "";
    QTest::newRow("link-local and loopback addresses")
        << message(RTM_NEWADDR, address(AF_INET6, 3, kLinkLocal6, 64, RT_SCOPE_LINK))
               + message(RTM_NEWADDR, address(AF_INET, 1, QByteArray("\x7f\0\0\x01", 4), 8, RT_SCOPE_HOST))
        << "";
    QTest::newRow("link down") << message(RTM_NEWLINK, link(2, false)) << "link down";
    QTest::newRow("link up") << message(RTM_NEWLINK, link(3, true)) << "link up";
    QTest::newRow("link removed") << message(RTM_DELLINK, link(2, true)) << "link removed";
    QTest::newRow("a link that stays up or down") << message(RTM_NEWLINK, link(2, true)) + message(RTM_NEWLINK, link(3, false)) << "";
    QTest::newRow("a new link that is still down") << message(RTM_NEWLINK, link(9, false)) + message(RTM_DELLINK, link(9, false)) << "";
    QTest::newRow("loopback") << message(RTM_NEWLINK, link(1, false, true)) << "";
    QTest::newRow("other kinds of news")
        << message(RTM_NEWNEIGH, QByteArray(12, '\0')) + message(NLMSG_NOOP, {}) + message(RTM_NEWRULE, QByteArray(12, '\0'))
        << "";
    QTest::newRow("several at once, in order, once each")
        << message(RTM_NEWLINK, link(2, false)) + message(RTM_DELADDR, address(AF_INET, 2, kAddress4, 24))
               + message(RTM_NEWLINK, link(3, true)) + message(RTM_NEWLINK, link(2, true))
        << "link down; IPv4 address removed; link up";
    // A link that goes down takes its IPv4 routes with it and the kernel says nothing:
    // the same route coming back is news.
    QTest::newRow("a route back after its link went down")
        << message(RTM_NEWLINK, link(2, false)) + message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, kGateway4, 2))
        << "link down; IPv4 default route added";
}

void TestSystemEvents::newsIsWeighedAgainstThePicture()
{
    QFETCH(QByteArray, news);
    QFETCH(QString, reason);

    RouteFeed feed;
    SystemEvents events(feedOptions(feed));
    QSignalSpy changed(&events, &SystemEvents::networkChanged);
    QVERIFY(!events.isWatchingNetwork());
    feed.answerDumps(kDumpedLinks, kDumpedAddresses, kDumpedRoutes);
    QTRY_VERIFY(events.isWatchingNetwork());

    // One datagram: read in one go, so everything lands in one signal.
    QVERIFY(feed.write(news + kSentinel));
    QTRY_COMPARE(changed.count(), 1);
    const QString expected = reason.isEmpty() ? kSentinelReason : reason + QStringLiteral("; ") + kSentinelReason;
    QCOMPARE(changed.first().first().toString(), expected);
}

void TestSystemEvents::aBurstIsOneSignal()
{
    RouteFeed feed;
    SystemEvents events(feedOptions(feed, 400));
    QSignalSpy changed(&events, &SystemEvents::networkChanged);
    feed.answerDumps({}, {}, {});
    QTRY_VERIFY(events.isWatchingNetwork());

    // A burst over several reads, each its own turn of the event loop.
    const QByteArray burst[] = {
        message(RTM_NEWLINK, link(4, false)),
        message(RTM_NEWLINK, link(4, true)),
        message(RTM_NEWADDR, address(AF_INET, 4, kAddress4, 24)),
        message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, kGateway4, 4)),
    };
    for (const QByteArray &news : burst) {
        QVERIFY(feed.write(news));
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(),
             QStringLiteral("link up; IPv4 address added; IPv4 default route added"));

    // After the quiet time the next change is a burst of its own.
    QVERIFY(feed.write(message(RTM_DELLINK, link(4, true))));
    QTRY_COMPARE(changed.count(), 2);
    QCOMPARE(changed.last().first().toString(), QStringLiteral("link removed"));
}

void TestSystemEvents::brokenNewsIsSkipped_data()
{
    QTest::addColumn<QByteArray>("datagram");

    const QByteArray whole = message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, kGateway4, 5));
    QTest::newRow("shorter than a header") << whole.left(10);
    QTest::newRow("cut inside the payload") << whole.left(whole.size() - 12);
    // nlmsg_len is the first field of the header.
    const quint32 claimed = quint32(whole.size() + 100);
    QTest::newRow("length past the end") << QByteArray(whole).replace(0, 4, bytesOf(claimed));
    const quint32 none = 0;
    QTest::newRow("length zero") << QByteArray(whole).replace(0, 4, bytesOf(none)) + whole;
    QTest::newRow("payload shorter than its header")
        << message(RTM_NEWROUTE, QByteArray(4, '\0')) + message(RTM_NEWADDR, QByteArray(3, '\0'))
               + message(RTM_NEWLINK, QByteArray(8, '\0'));
    QByteArray badAttribute = message(RTM_NEWROUTE, route(AF_INET, 0, RT_TABLE_MAIN, QByteArray(1, 'x'), 5));
    const int attributeAt = NLMSG_HDRLEN + int(NLMSG_ALIGN(sizeof(rtmsg)));
    const quint16 hugeAttribute = 0xfff0;
    badAttribute.replace(attributeAt, int(sizeof hugeAttribute), bytesOf(hugeAttribute));
    QTest::newRow("attribute longer than the message") << badAttribute;
    QByteArray noise(3000, '\0');
    QRandomGenerator random(20261213);
    for (char &byte : noise)
        byte = char(random.bounded(256));
    QTest::newRow("noise") << noise;
}

void TestSystemEvents::brokenNewsIsSkipped()
{
    QFETCH(QByteArray, datagram);

    RouteFeed feed;
    SystemEvents events(feedOptions(feed));
    QSignalSpy changed(&events, &SystemEvents::networkChanged);
    feed.answerDumps({}, {}, {});
    QTRY_VERIFY(events.isWatchingNetwork());

    // The broken datagram and the sentinel are read in one go; a broken one may at most
    // name a change, never crash or swallow the next datagram.
    QVERIFY(feed.write(datagram));
    QVERIFY(feed.write(kSentinel));
    QTRY_COMPARE(changed.count(), 1);
    QVERIFY2(changed.first().first().toString().endsWith(kSentinelReason),
             qPrintable(changed.first().first().toString()));
}

void TestSystemEvents::lostNewsCountsAndRereadsTheNetwork()
{
    RouteFeed feed;
    SystemEvents events(feedOptions(feed));
    QSignalSpy changed(&events, &SystemEvents::networkChanged);
    feed.answerDumps({}, {}, {});
    QTRY_VERIFY(events.isWatchingNetwork());

    // More than the monitor's buffer holds: the rest of it is lost, like an overrun.
    QVERIFY(feed.write(QByteArray(64 * 1024, '\0')));
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(), QStringLiteral("network news lost"));
    QVERIFY(!events.isWatchingNetwork());
    // While the network is described afresh, news only fills the picture: the address
    // may be one the dump would have listed.
    QVERIFY(feed.write(message(RTM_NEWADDR, address(AF_INET, 2, kAddress4, 24))));
    QCoreApplication::processEvents();
    feed.answerDumps(message(RTM_NEWLINK, link(2, true)), {}, {});
    QTRY_VERIFY(events.isWatchingNetwork());
    // Then it counts again against that picture.
    QVERIFY(feed.write(message(RTM_NEWLINK, link(2, true)) + message(RTM_NEWADDR, address(AF_INET, 2, kAddress4, 24))
                       + message(RTM_NEWLINK, link(2, false))));
    QTRY_COMPARE(changed.count(), 2);
    QCOMPARE(changed.last().first().toString(), QStringLiteral("link down"));
}

void TestSystemEvents::sleepAndWakeFromTheLoginManager()
{
    SystemBusStandIn standIn;
    RouteFeed feed;
    const std::unique_ptr<SystemEvents> monitor = monitorOnTheBus(standIn, feed);
    QVERIFY2(monitor, "runs under tests/support/with-system-bus.sh");
    SystemEvents &events = *monitor;
    QVERIFY(events.isWatchingSleep());
    QSignalSpy sleeping(&events, &SystemEvents::aboutToSleep);
    QSignalSpy resumed(&events, &SystemEvents::resumed);
    QSignalSpy changed(&events, &SystemEvents::networkChanged);
    feed.answerDumps(message(RTM_NEWLINK, link(2, true)), {}, {});
    QTRY_VERIFY(events.isWatchingNetwork());

    // Somebody other than the login manager saying "resumed" is not heard. It goes out
    // before the stand-in is asked to announce sleep, so it would have come first.
    QDBusMessage impostor = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("PrepareForSleep"));
    impostor << false;
    QVERIFY(QDBusConnection::systemBus().send(impostor));

    QCOMPARE(standIn.emitAnnouncement(QStringLiteral("sleep")), QString());
    QTRY_COMPARE(sleeping.count(), 1);
    QCOMPARE(resumed.count(), 0);

    // The links going down as the machine falls asleep are not reported...
    QVERIFY(feed.write(message(RTM_NEWLINK, link(2, false))));
    QCoreApplication::processEvents();
    QCOMPARE(standIn.emitAnnouncement(QStringLiteral("wake")), QString());
    QTRY_COMPARE(resumed.count(), 1);
    // ...the wake-up is; news after it counts again.
    QVERIFY(feed.write(kSentinel));
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(), kSentinelReason);

    // Each announcement once: a second wake is a second signal, and going to sleep is
    // never a wake-up.
    QCOMPARE(standIn.emitAnnouncement(QStringLiteral("wake")), QString());
    QTRY_COMPARE(resumed.count(), 2);
    QCOMPARE(standIn.emitAnnouncement(QStringLiteral("sleep")), QString());
    QTRY_COMPARE(sleeping.count(), 2);
    QCOMPARE(resumed.count(), 2);
}

void TestSystemEvents::networkManagerConnectedCounts()
{
    SystemBusStandIn standIn;
    RouteFeed feed;
    const std::unique_ptr<SystemEvents> monitor = monitorOnTheBus(standIn, feed);
    QVERIFY2(monitor, "runs under tests/support/with-system-bus.sh");
    SystemEvents &events = *monitor;
    QSignalSpy changed(&events, &SystemEvents::networkChanged);
    feed.answerDumps({}, {}, {});
    QTRY_VERIFY(events.isWatchingNetwork());

    // Losing the network (20 = disconnected) is found by the connection's own checks;
    // reaching the internet again (70) is what says "look now".
    QCOMPARE(standIn.emitAnnouncement(QStringLiteral("nm-state:20")), QString());
    QCOMPARE(standIn.emitAnnouncement(QStringLiteral("nm-state:70")), QString());
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(), QStringLiteral("network manager connected"));
}

void TestSystemEvents::noSystemBus()
{
    if (qEnvironmentVariableIsEmpty("BRALLENVOX_TEST_NETNS"))
        QSKIP("tst_systemevents_isolated runs this without a system bus");
    QVERIFY(!QDBusConnection::systemBus().isConnected());
    QTemporaryDir logs;
    QVERIFY(initEventLog(logs.path()));

    SystemEvents events;
    QVERIFY(!events.isWatchingSleep());
    // The network is still watched.
    QTRY_VERIFY(events.isWatchingNetwork());
    // A second monitor (or a second panel) does not repeat the news.
    SystemEvents another;
    QVERIFY(!another.isWatchingSleep());
    QCOMPARE(eventsNamed(readEvents(logs.path()), QStringLiteral("system_bus_unavailable")).size(), 1);
}

void TestSystemEvents::realNetworkNamespace()
{
    if (qEnvironmentVariableIsEmpty("BRALLENVOX_TEST_NETNS"))
        QSKIP("tst_systemevents_isolated runs this in a network namespace of its own");

    SystemEvents::Options options;
    options.useSystemBus = false;
    // The commands below run one after another; on a busy machine they may take a while.
    options.settleMs = 1000;
    SystemEvents events(options);
    QSignalSpy changed(&events, &SystemEvents::networkChanged);
    QTRY_VERIFY(events.isWatchingNetwork());

    auto reasons = [&changed] {
        QStringList all;
        for (const QList<QVariant> &arguments : qAsConst(changed))
            all += arguments.first().toString().split(QStringLiteral("; "));
        return all;
    };
    auto run = [](const QString &script) {
        return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-ec"), script});
    };

    QCOMPARE(run(QStringLiteral("ip link add bvx0 type veth peer name bvx1\n"
                                "ip addr add 10.99.0.1/24 dev bvx0\n"
                                "ip link set bvx1 up\n"
                                "ip link set bvx0 up\n"
                                "ip route add default via 10.99.0.2 dev bvx0")),
             0);
    QTRY_VERIFY2_WITH_TIMEOUT(reasons().contains(QStringLiteral("IPv4 default route added")),
                              qPrintable(reasons().join(QLatin1Char('|'))), 10000);
    QVERIFY(reasons().contains(QStringLiteral("link up")));
    QVERIFY(reasons().contains(QStringLiteral("IPv4 address added")));

    const int before = changed.count();
    QCOMPARE(run(QStringLiteral("ip link del bvx0")), 0);
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() > before, 10000);
    // The kernel reports the link down before it is gone.
    const QString removal = changed.last().first().toString();
    QVERIFY2(removal.contains(QStringLiteral("link down")), qPrintable(removal));
    QVERIFY2(removal.contains(QStringLiteral("IPv4 address removed")), qPrintable(removal));
}

QTEST_GUILESS_MAIN(TestSystemEvents)
#include "tst_systemevents.moc"
