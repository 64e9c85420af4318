#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVector>

// One server node of the service's list ("ips"), read once from its JSON record. Every
// reader (the node list, the connect check, the core's configuration, the diagnostic)
// takes these values, so a node means the same everywhere.
struct Node
{
    // "id" read as a 64-bit integer (a number, truncated, or text holding one; 0
    // otherwise). hasId tells whether the record has the member at all.
    qint64 id = 0;
    bool hasId = false;
    // "servernameCN" and "servernameEN" as the service sends them; hasChineseName tells
    // whether the first was present (the list shows only nodes with an id and that name).
    QString chineseName;
    QString englishName;
    bool hasChineseName = false;

    // What a trojan outbound needs: "remoteAddr" trimmed, "remotePort" (443 when absent),
    // "password" as sent, and the TLS server name ("sni" trimmed, else the host).
    QString host;
    int port = 0;
    QString password;
    QString serverName;

    // The service marks the node usable: "isValid" read as an integer is at least 1. A
    // fraction is truncated, so 0.5 is not usable and 1.9 is.
    bool markedValid = false;

    // The record as the service sent it: log events copy members "as the node holds
    // them", and a record written back (the diagnostic's input, say) stays unchanged.
    QJsonObject record;

    // Host, password and port are all fit for an outbound; the chosen node of a
    // connection needs no more than this.
    bool hasConnectionDetails() const;
    // The one rule for "usable": marked valid by the service and fit for an outbound.
    // The node list's status, the connect check and the nodes the core carries all ask
    // this, so no node is shown as usable and then refused.
    bool isUsable() const { return markedValid && hasConnectionDetails(); }
    // Whether the node list shows it: it has an id and a Chinese name.
    bool isListed() const { return hasId && hasChineseName; }
    // The core's outbound tag: "node-<id>", or "node-selected" without an id.
    QString tag() const;
    // For the event log: node_id, host and port as the record holds them; absent members
    // stay absent. Never the password.
    QJsonObject logFields() const;

    // "id", "remoteAddr" and "remotePort" exactly as the record holds them (undefined
    // when absent): logs and reports show what the service sent, not what was made of it.
    QJsonValue sentId() const;
    QJsonValue sentHost() const;
    QJsonValue sentPort() const;

    static Node fromJson(const QJsonObject &record);

    // Every other member is read from the record, so two nodes are the same node when
    // their records are.
    friend bool operator==(const Node &left, const Node &right) { return left.record == right.record; }
    friend bool operator!=(const Node &left, const Node &right) { return !(left == right); }
};

// The nodes of a JSON array, in order; elements that are not objects read as empty
// records (never usable, never listed).
QVector<Node> parseNodes(const QJsonArray &records);

// Integer reading of a node member: a number (truncated toward zero) or text holding an
// integer; anything else does not convert.
qint64 nodeInteger(const QJsonValue &value, bool *ok = nullptr);

// Carried by signals (a recovered connection names its node), also across queued connections.
Q_DECLARE_METATYPE(Node)
