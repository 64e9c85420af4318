/*
 * Turns one JSON server record into a Node. fromJson converts each member once, using nodeInteger
 * for numbers, and keeps the raw record beside the results. The checks and tag() work from those
 * results, while logFields and the sent* accessors go back to the raw record. parseNodes applies
 * fromJson to each array element in order.
 */
#include "proxy/node.h"

#include <cmath>

namespace {

// No DNS name is longer; the core would spend its resolver time-outs on such a host.
constexpr int kMaxHostLength = 253;

bool containsSpace(const QString &text)
{
    for (const QChar character : text) {
        if (character.isSpace())
            return true;
    }
    return false;
}

} // namespace

qint64 nodeInteger(const QJsonValue &value, bool *ok)
{
    bool converted = false;
    qint64 result = 0;
    if (value.isDouble()) {
        const double number = value.toDouble();
        // NaN, infinities and magnitudes of 9.2e18 or more fail, which keeps the cast within
        // qint64's range; 1.9 converts to 1 and -1.9 to -1.
        converted = std::isfinite(number) && std::fabs(number) < 9.2e18;
        if (converted)
            result = static_cast<qint64>(number);
    } else if (value.isString()) {
        // Text is trimmed first, so " 8080 " gives 8080, while "12.5" does not convert.
        result = value.toString().trimmed().toLongLong(&converted);
    }
    if (ok)
        *ok = converted;
    // A failed conversion returns 0, so a caller that passes no ok reads a bad member as 0.
    return converted ? result : 0;
}

Node Node::fromJson(const QJsonObject &record)
{
    Node node;
    node.record = record;
    node.hasId = record.contains(QStringLiteral("id"));
    // An id that is present but unreadable gives hasId true and id 0, so tag() then yields
    // "node-0".
    node.id = nodeInteger(record.value(QStringLiteral("id")));
    node.hasChineseName = record.contains(QStringLiteral("servernameCN"));
    node.chineseName = record.value(QStringLiteral("servernameCN")).toString();
    node.englishName = record.value(QStringLiteral("servernameEN")).toString();

    node.host = record.value(QStringLiteral("remoteAddr")).toString().trimmed();
    node.password = record.value(QStringLiteral("password")).toString();
    bool portConverted = true;
    qint64 port = 443;
    if (record.contains(QStringLiteral("remotePort")))
        port = nodeInteger(record.value(QStringLiteral("remotePort")), &portConverted);
    // 0 stands for "no usable port": a port that did not convert or lies outside 1..65535.
    node.port = portConverted && port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
    node.serverName = record.value(QStringLiteral("sni")).toString().trimmed();
    if (node.serverName.isEmpty())
        node.serverName = node.host;

    node.markedValid = nodeInteger(record.value(QStringLiteral("isValid"))) >= 1;
    return node;
}

bool Node::hasConnectionDetails() const
{
    // A host over 253 characters or holding '/' or any whitespace, an empty password, or port 0
    // each make this false.
    return !host.isEmpty() && host.size() <= kMaxHostLength && !host.contains(QLatin1Char('/')) && !containsSpace(host)
        && !password.isEmpty() && port != 0;
}

QString Node::tag() const
{
    return hasId ? QStringLiteral("node-%1").arg(id) : QStringLiteral("node-selected");
}

QJsonValue Node::sentId() const
{
    return record.value(QStringLiteral("id"));
}

QJsonValue Node::sentHost() const
{
    return record.value(QStringLiteral("remoteAddr"));
}

QJsonValue Node::sentPort() const
{
    return record.value(QStringLiteral("remotePort"));
}

QJsonObject Node::logFields() const
{
    QJsonObject fields;
    const std::pair<const char *, QJsonValue> members[] = {
        {"node_id", sentId()}, {"host", sentHost()}, {"port", sentPort()}};
    for (const auto &[field, value] : members) {
        if (!value.isUndefined())
            fields.insert(QString::fromLatin1(field), value);
    }
    return fields;
}

QVector<Node> parseNodes(const QJsonArray &records)
{
    QVector<Node> nodes;
    nodes.reserve(records.size());
    for (const QJsonValue &value : records)
        nodes.append(Node::fromJson(value.toObject()));
    return nodes;
}
