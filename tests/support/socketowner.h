#pragma once

#include <QList>

// The process among `candidates` that holds the local end of the loopback TCP connection
// from `peerPort` to `localPort` (as the accepting side sees it), or 0 when none does.
qint64 loopbackPeerProcess(quint16 peerPort, quint16 localPort, const QList<qint64> &candidates);
