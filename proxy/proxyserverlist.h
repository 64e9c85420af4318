#pragma once

#include <QString>

#include <array>

// The "server" member of a proxy settings snapshot: one proxy address per protocol, in
// the shape the Windows settings use. Either a single address that serves http and
// https alike ("host:port"), or "name=address" entries for the protocols that have one,
// joined with ";" in the order http, https, ftp, socks.
//
// Addresses are the stores' own values and may hold anything, "=" and ";" included (a
// proxy password in Base64 ends in "="), so neither character marks the shape: a list
// is text that begins with a protocol name and "=", and an entry runs up to the ";"
// that begins the entry of a later protocol. A single address that would read as a list
// is written as a list. Only an address that itself holds ";" plus a later protocol's
// name and "=" cannot be carried; a store finds that out by reading its own snapshot
// back (see readRestorableSystemProxy).

enum ServerProtocol { HttpServer = 0, HttpsServer = 1, FtpServer = 2, SocksServer = 3 };
constexpr int kServerProtocolCount = 4;
// One address per protocol, indexed by ServerProtocol; empty for none.
using ServerAddresses = std::array<QString, kServerProtocolCount>;

// The server text for `addresses`. `single` asks for the single-address shape whenever
// http and https hold the same address and ftp and socks none.
QString serverListText(const ServerAddresses &addresses, bool single);

// The addresses of `server`. `single` (when given) tells whether the text had the
// single-address shape.
ServerAddresses parseServerList(const QString &server, bool *single = nullptr);
