#pragma once

#include "proxy/node.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// The proxy core's configuration: a local mixed listener, one trojan outbound per usable
// node behind the selector "select", and the local controller.
class CoreConfig
{
public:
    // The trojan outbound of `node` under `tag`; empty when the node lacks what an
    // outbound needs (Node::hasConnectionDetails).
    static QJsonObject buildOutbound(const Node &node, const QString &tag, const QString &certificatePath);

    // The whole configuration, starting on `chosen` and carrying every usable node of
    // `nodes` (Node::isUsable). Empty with `error` set when the chosen node or the local port is unusable.
    // `tags` receives the selector's outbound tags, `sources` the node each of those
    // outbounds was built from (the same order): when list entries share a tag, only the
    // first usable one is carried.
    static QJsonObject build(const Node &chosen, const QVector<Node> &nodes, int localPort,
                             const QString &controllerAddress, const QString &secret, bool verbose,
                             const QString &certificatePath, QString *error, QStringList *tags = nullptr,
                             QVector<Node> *sources = nullptr);

    // Stores `config` atomically as an owner-only file at `path`.
    static bool write(const QJsonObject &config, const QString &path, QString *error);
};
