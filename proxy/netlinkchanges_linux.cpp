/*
 * Tracks the kernel's network state from rtnetlink messages and names the changes that matter for
 * reaching the internet. These are a non-loopback link going up or down, a global address added or
 * removed, and a default route added or removed. The caller sends the requests from
 * nextDumpRequest() one at a time and passes every received datagram to read(). The three dumps
 * (links, then addresses, then routes) fill m_links, m_addresses and m_defaultRoutes. A kind
 * yields reasons only after its dump has ended, and never from replies to the pending dump.
 * forget() clears everything, so the dumps start again from links.
 */
#include "proxy/netlinkchanges_linux.h"

#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {

// Steps count from 1, so an m_dumpStep of 0 means no dump has been asked yet.
enum DumpStep { kLinks = 1, kAddresses = 2, kRoutes = 3 };

QString familyName(unsigned char family)
{
    // Any family other than AF_INET6 is named IPv4.
    return family == AF_INET6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
}

void addReason(QStringList &reasons, const QString &reason)
{
    // Each reason appears once per read(), however many messages report it.
    if (!reasons.contains(reason))
        reasons.append(reason);
}

// Walks the attributes after a fixed header of `headerSize` bytes; calls `use(type, data,
// size)` for each whole one.
template<typename Use>
void forEachAttribute(const char *payload, int length, int headerSize, Use use)
{
    // Attributes start after the header, rounded up to netlink's 4-byte alignment; a payload
    // shorter than that has none.
    const int start = int(NLMSG_ALIGN(headerSize));
    if (length < start)
        return;
    int remaining = length - start;
    auto *attribute = reinterpret_cast<const rtattr *>(payload + start);
    // RTA_OK stops at an attribute whose length is below its own header or beyond the remaining
    // bytes, so a truncated tail is skipped.
    while (RTA_OK(attribute, remaining)) {
        // The mask clears the nested and byte-order flag bits from the type.
        use(attribute->rta_type & NLA_TYPE_MASK, static_cast<const char *>(RTA_DATA(attribute)),
            int(RTA_PAYLOAD(attribute)));
        attribute = RTA_NEXT(attribute, remaining);
    }
}

quint32 readU32(const char *data, int size)
{
    quint32 value = 0;
    // An attribute shorter than four bytes reads as 0.
    if (size >= int(sizeof value))
        std::memcpy(&value, data, sizeof value);
    return value;
}

template<typename Header>
bool readHeader(const char *payload, int length, Header &header)
{
    // Copied into a local struct to avoid unaligned access; a payload shorter than the header is
    // ignored.
    if (length < int(sizeof header))
        return false;
    std::memcpy(&header, payload, sizeof header);
    return true;
}

} // namespace

QByteArray NetlinkChanges::nextDumpRequest()
{
    // Empty while a dump's reply is pending or after all three have been asked, so the caller can
    // only send them one at a time.
    if (m_dumpPending || m_dumpStep >= kDumpSteps)
        return {};
    ++m_dumpStep;
    m_dumpPending = true;
    // A fresh sequence number per request lets read() tell this dump's replies from notifications.
    ++m_dumpSequence;

    // Each kind is asked with its own (empty) header: a strict kernel refuses a shorter one.
    int type = RTM_GETLINK;
    int headerSize = sizeof(ifinfomsg);
    if (m_dumpStep == kAddresses) {
        type = RTM_GETADDR;
        headerSize = sizeof(ifaddrmsg);
    } else if (m_dumpStep == kRoutes) {
        type = RTM_GETROUTE;
        headerSize = sizeof(rtmsg);
    }
    // Example: a link request is NLMSG_LENGTH(sizeof(ifinfomsg)) = 16 header bytes plus 16 zero
    // bytes, 32 in all.
    QByteArray request(int(NLMSG_LENGTH(headerSize)), '\0');
    nlmsghdr header{};
    header.nlmsg_len = quint32(request.size());
    header.nlmsg_type = quint16(type);
    // NLM_F_DUMP asks for every object of the kind; the answer comes as several messages ended by
    // NLMSG_DONE.
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = m_dumpSequence;
    std::memcpy(request.data(), &header, sizeof header);
    return request;
}

void NetlinkChanges::forget()
{
    m_links.clear();
    m_addresses.clear();
    m_defaultRoutes.clear();
    // Back at step 0, the next request asks for links again, and no kind counts as complete until
    // its new dump ends.
    m_dumpStep = 0;
    m_dumpPending = false;
}

QStringList NetlinkChanges::read(const QByteArray &datagram, quint32 ourPort)
{
    QStringList reasons;
    int remaining = datagram.size();
    auto *message = reinterpret_cast<const nlmsghdr *>(datagram.constData());
    // A copy of each header: the datagram's bytes need not be aligned for nlmsghdr.
    while (remaining >= int(sizeof(nlmsghdr))) {
        nlmsghdr header;
        std::memcpy(&header, message, sizeof header);
        // Compared unsigned: a length from a broken datagram may not fit an int.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > quint32(remaining))
            break;
        // A message counts as a dump reply only when it carries the pending sequence number and is
        // addressed to our socket's port; everything else is news.
        const bool fromDump = m_dumpPending && header.nlmsg_seq == m_dumpSequence
                && header.nlmsg_pid == ourPort;
        const char *payload = reinterpret_cast<const char *>(message) + NLMSG_HDRLEN;
        // The payload length excludes the aligned netlink header.
        const int length = int(header.nlmsg_len) - int(NLMSG_HDRLEN);
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
        case NLMSG_ERROR:
            // The end of a dump, or its refusal: either way the next one may be asked.
            if (fromDump)
                m_dumpPending = false;
            break;
        case RTM_NEWLINK:
        case RTM_DELLINK:
            readLink(payload, length, header.nlmsg_type == RTM_DELLINK, fromDump, reasons);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            readAddress(payload, length, header.nlmsg_type == RTM_DELADDR, fromDump, reasons);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            readRoute(payload, length, header.nlmsg_type == RTM_DELROUTE, fromDump, reasons);
            break;
        default:
            break;
        }
        // Messages are 4-byte aligned; a step that reaches or passes the end means this message
        // was the last one.
        const int step = int(NLMSG_ALIGN(header.nlmsg_len));
        if (step >= remaining)
            break;
        remaining -= step;
        message = reinterpret_cast<const nlmsghdr *>(reinterpret_cast<const char *>(message) + step);
    }
    return reasons;
}

// News of a kind counts once that kind's picture is complete; before then it only fills
// the picture, since the dump may not have listed what it names yet.
bool NetlinkChanges::isComplete(int step) const
{
    // Example: during the address dump, m_dumpStep is 2 with a reply pending, so links (1) are
    // complete while addresses (2) and routes (3) are not.
    return m_dumpStep > step || (m_dumpStep == step && !m_dumpPending);
}

void NetlinkChanges::readLink(const char *payload, int length, bool removed, bool fromDump,
                              QStringList &reasons)
{
    ifinfomsg info;
    if (!readHeader(payload, length, info) || (info.ifi_flags & IFF_LOOPBACK))
        return;
    // Dump replies, and news that arrives before the link dump ends, only fill m_links.
    const bool known = !fromDump && isComplete(kLinks);
    const auto previous = m_links.constFind(info.ifi_index);
    const bool wasUp = previous != m_links.constEnd() && previous.value();
    // Up means enabled and running, so an enabled interface whose cable is unplugged counts as
    // down.
    const bool isUp = !removed && (info.ifi_flags & IFF_UP) && (info.ifi_flags & IFF_RUNNING);
    if (removed)
        m_links.remove(info.ifi_index);
    else
        m_links.insert(info.ifi_index, isUp);
    // A link that is not up leaves no default route behind it, so that link's routes are dropped
    // here; a later route deletion for them finds nothing and reports nothing.
    if (!isUp) {
        for (auto route = m_defaultRoutes.begin(); route != m_defaultRoutes.end();) {
            if (route.value() == quint32(info.ifi_index))
                route = m_defaultRoutes.erase(route);
            else
                ++route;
        }
    }
    // Reported only when the picture is complete and the up state really changed; a repeated
    // RTM_NEWLINK for a running link says nothing.
    if (!known || wasUp == isUp)
        return;
    addReason(reasons, isUp ? QStringLiteral("link up")
                            : removed ? QStringLiteral("link removed") : QStringLiteral("link down"));
}

void NetlinkChanges::readAddress(const char *payload, int length, bool removed, bool fromDump,
                                 QStringList &reasons)
{
    ifaddrmsg info;
    if (!readHeader(payload, length, info))
        return;
    // Loopback and link-local addresses carry no traffic to the internet.
    if (info.ifa_scope == RT_SCOPE_HOST || info.ifa_scope == RT_SCOPE_LINK)
        return;
    QByteArray local, address;
    forEachAttribute(payload, length, sizeof info, [&](int type, const char *data, int size) {
        if (type == IFA_LOCAL)
            local = QByteArray(data, size);
        else if (type == IFA_ADDRESS)
            address = QByteArray(data, size);
    });
    // Key: family, prefix length, interface index and address bytes. IFA_LOCAL is preferred
    // because on point-to-point links IFA_ADDRESS holds the peer.
    QByteArray key;
    key.append(char(info.ifa_family)).append(char(info.ifa_prefixlen));
    key.append(reinterpret_cast<const char *>(&info.ifa_index), sizeof info.ifa_index);
    key.append(local.isEmpty() ? address : local);

    const bool known = !fromDump && isComplete(kAddresses);
    const bool existed = removed ? m_addresses.remove(key) : m_addresses.contains(key);
    if (!removed)
        m_addresses.insert(key);
    // A reason follows only a real change: an added address not stored before, or a removed one
    // that was stored.
    if (!known || existed != removed)
        return;
    addReason(reasons, familyName(info.ifa_family)
                  + (removed ? QStringLiteral(" address removed") : QStringLiteral(" address added")));
}

void NetlinkChanges::readRoute(const char *payload, int length, bool removed, bool fromDump,
                               QStringList &reasons)
{
    rtmsg info;
    if (!readHeader(payload, length, info))
        return;
    // Only a default route decides where traffic to the internet leaves; cached clones and
    // the kernel's local table are its own bookkeeping.
    if (info.rtm_dst_len != 0 || info.rtm_type != RTN_UNICAST || (info.rtm_flags & RTM_F_CLONED))
        return;
    // The header's table field holds only 8 bits; RTA_TABLE, when present, gives the full number.
    quint32 table = info.rtm_table;
    QByteArray gateway;
    quint32 interfaceIndex = 0, priority = 0;
    forEachAttribute(payload, length, sizeof info, [&](int type, const char *data, int size) {
        if (type == RTA_TABLE)
            table = readU32(data, size);
        else if (type == RTA_GATEWAY)
            gateway = QByteArray(data, size);
        else if (type == RTA_OIF)
            interfaceIndex = readU32(data, size);
        else if (type == RTA_PRIORITY)
            priority = readU32(data, size);
    });
    if (table == RT_TABLE_LOCAL)
        return;
    // Key: family, table, outgoing interface, metric and gateway, so default routes that differ
    // only in metric are counted separately.
    QByteArray key;
    key.append(char(info.rtm_family));
    key.append(reinterpret_cast<const char *>(&table), sizeof table);
    key.append(reinterpret_cast<const char *>(&interfaceIndex), sizeof interfaceIndex);
    key.append(reinterpret_cast<const char *>(&priority), sizeof priority);
    key.append(gateway);

    const bool known = !fromDump && isComplete(kRoutes);
    const bool existed = removed ? m_defaultRoutes.remove(key) > 0 : m_defaultRoutes.contains(key);
    if (!removed)
        m_defaultRoutes.insert(key, interfaceIndex);
    if (!known || existed != removed)
        return;
    addReason(reasons, familyName(info.rtm_family)
                  + (removed ? QStringLiteral(" default route removed") : QStringLiteral(" default route added")));
}
