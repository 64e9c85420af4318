#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The proxy core's configuration: a local mixed listener, one trojan outbound per usable
// node behind the selector "select", and the local controller.
class CoreConfig
{
public:
    // "node-<id>" for a node with an "id" member, "node-selected" for one without.
    static QString nodeTag(const QJsonObject &node);

    // The trojan outbound of `node` under `tag`; empty when the node is not usable.
    static QJsonObject buildOutbound(const QJsonObject &node, const QString &tag, const QString &certificatePath);

    // Whether a node of the service's list can be connected to: the service marks it
    // valid ("isValid" an integer of at least 1) and it carries what an outbound needs
    // (host, password, a port 1..65535). The one rule for the node list's status, the
    // connect check and the nodes the core carries, so that no node is shown as usable
    // and then refused.
    static bool isUsableNode(const QJsonObject &node);

    // The whole configuration, starting on `chosen` and carrying every usable node of
    // `nodes`. Empty with `error` set when the chosen node or the local port is unusable.
    // `tags` receives the selector's outbound tags, `sources` the node each of those
    // outbounds was built from (the same order): when list entries share a tag, only the
    // first usable one is carried.
    static QJsonObject build(const QJsonObject &chosen, const QJsonArray &nodes, int localPort,
                             const QString &controllerAddress, const QString &secret, bool verbose,
                             const QString &certificatePath, QString *error, QStringList *tags = nullptr,
                             QList<QJsonObject> *sources = nullptr);

    // Stores `config` atomically as an owner-only file at `path`.
    static bool write(const QJsonObject &config, const QString &path, QString *error);

    // Integer reading of a node member: a number (truncated) or text holding an integer.
    static qint64 toInteger(const QJsonValue &value, bool *ok = nullptr);
};
