/*
 * Converts between one address per protocol and the server text. serverListText uses the
 * single-address shape only when parseServerList would read it back unchanged, and "name=address"
 * entries otherwise. parseServerList splits the text with protocolAt, which after each ";" accepts
 * only a protocol later than the current one, so addresses may hold ";" and "=".
 */
#include "proxy/proxyserverlist.h"

#include <QStringList>

namespace {

const std::array<const char *, kServerProtocolCount> kNames = {"http", "https", "ftp", "socks"};

// The protocol whose "name=" begins `text` at `position`, from `first` on; -1 for none.
int protocolAt(const QString &text, int position, int first)
{
    for (int i = first; i < kServerProtocolCount; ++i) {
        const QLatin1String name(kNames[i]);
        if (text.midRef(position, name.size()) == name && text.midRef(position + name.size(), 1) == QLatin1String("="))
            return i;
    }
    return -1;
}

} // namespace

QString serverListText(const ServerAddresses &addresses, bool single)
{
    const QString &http = addresses[HttpServer];
    // The protocolAt test keeps an address such as "http=x" out of the single shape, where it
    // would parse back as a list. It is written as "http=http=x;https=http=x" instead.
    if (single && !http.isEmpty() && http == addresses[HttpsServer] && addresses[FtpServer].isEmpty()
        && addresses[SocksServer].isEmpty() && protocolAt(http, 0, 0) < 0)
        return http;
    QStringList entries;
    for (int i = 0; i < kServerProtocolCount; ++i) {
        if (!addresses[i].isEmpty())
            entries.append(QLatin1String(kNames[i]) + QLatin1Char('=') + addresses[i]);
    }
    return entries.join(QLatin1Char(';'));
}

ServerAddresses parseServerList(const QString &server, bool *single)
{
    ServerAddresses addresses;
    int protocol = protocolAt(server, 0, 0);
    if (single)
        *single = !server.isEmpty() && protocol < 0;
    if (server.isEmpty())
        return addresses;
    if (protocol < 0) {
        addresses[HttpServer] = server;
        addresses[HttpsServer] = server;
        return addresses;
    }
    // Example: "http=a;b;https=c" gives http "a;b" and https "c". The ";" at 6 is followed by "b",
    // which is no later protocol, so the scan goes on to the ";" at 8, which is followed by
    // "https=". An entry with no such ";" runs to the end of the text.
    int start = 0;
    while (protocol >= 0) {
        const int valueStart = start + int(qstrlen(kNames[protocol])) + 1;
        // The entry ends where the entry of a later protocol begins.
        int end = valueStart;
        int next = -1;
        while ((end = server.indexOf(QLatin1Char(';'), end)) >= 0) {
            next = protocolAt(server, end + 1, protocol + 1);
            if (next >= 0)
                break;
            ++end;
        }
        if (end < 0)
            end = server.size();
        addresses[protocol] = server.mid(valueStart, end - valueStart);
        start = end + 1;
        protocol = next;
    }
    return addresses;
}
