#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

// Reads rtnetlink datagrams and keeps what the machine's network looks like: which links
// are up, which addresses exist and which default routes exist. Only a change of that
// picture counts: the kernel also repeats news nobody needs to act on (an IPv6 address
// whose lifetime was refreshed by a router advertisement, a route replaced by the same
// route, a link whose statistics or MTU changed), and each of those would otherwise make
// the connection be checked again for nothing.
//
// Datagrams come from the kernel or, in tests, from a socket pair; anything short,
// truncated or unknown is skipped without reading past its end.
class NetlinkChanges
{
public:
    // The dump requests that fill the picture before any change counts: links, then
    // addresses, then routes, one at a time (a route socket answers one dump at a time).
    // Each returns the request to send, or an empty array when all three are done.
    QByteArray nextDumpRequest();
    bool isDumping() const { return m_dumpPending; }
    // All three dumps answered: from here on every change counts.
    bool isPictureComplete() const { return m_dumpStep == kDumpSteps && !m_dumpPending; }

    // Reads one datagram (one or more messages). Returns what changed, as short reasons
    // such as "IPv4 default route added"; empty when nothing that matters changed.
    // `ourPort` is the socket's own netlink port: dump replies are addressed to it.
    QStringList read(const QByteArray &datagram, quint32 ourPort);

    // Messages were lost (the receive buffer overran): the picture is no longer known and
    // is rebuilt from new dumps, whose requests nextDumpRequest() hands out again.
    void forget();

private:
    static constexpr int kDumpSteps = 3;

    bool isComplete(int step) const;

    void readLink(const char *payload, int length, bool removed, bool fromDump, QStringList &reasons);
    void readAddress(const char *payload, int length, bool removed, bool fromDump, QStringList &reasons);
    void readRoute(const char *payload, int length, bool removed, bool fromDump, QStringList &reasons);

    // Interface index -> whether the link carries traffic (up and running).
    QHash<int, bool> m_links;
    // Keys of addresses and default routes (family, index, bytes...), never shown.
    QSet<QByteArray> m_addresses;
    // Default route key -> the interface it leaves through: the kernel drops IPv4 routes
    // of a link that goes down or away without a word.
    QHash<QByteArray, quint32> m_defaultRoutes;

    int m_dumpStep = 0; // 0 = not started; 1..3 = link, address, route; 4 = done
    bool m_dumpPending = false;
    quint32 m_dumpSequence = 0;
};
