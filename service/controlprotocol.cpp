/*
 * Encodes and decodes the one-line JSON messages of the control socket. A request carries a
 * version, a command name and, for connect only, an optional positive node id, while a reply
 * carries the version and its result fields. readControlRequest is strict: a wrong version, an
 * unknown command, an extra member or a bad node id each give a short reason. readControlReply
 * needs only the version, a boolean "ok" and a string "state", and defaults every other field.
 * Each encoded message is compact JSON followed by a line feed, and one table maps commands to
 * names both ways.
 */
#include "service/controlprotocol.h"

#include "log/jsontext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cmath>
#include <limits>

namespace {

// The version key "v" is shared by requests and replies.
const char kVersionKey[] = "v";
const char kCommandKey[] = "cmd";
const char kNodeKey[] = "node";

struct CommandName
{
    ControlCommand command;
    const char *name;
};

// This table is the only mapping between commands and names, so a command left out of it has an
// empty name and can never be parsed.
const CommandName kCommandNames[] = {
    {ControlCommand::Status, "status"},
    {ControlCommand::Connect, "connect"},
    {ControlCommand::Disconnect, "disconnect"},
    {ControlCommand::Toggle, "toggle"},
};

// A JSON number that is exactly an int: 12 and 12.0, not 12.5, 1e99 or "12".
bool integralValue(const QJsonValue &value, int *result)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // NaN and infinities fail first, then fractions and values outside int. For example, 12.0
    // gives 12, while 2147483648 and 12.5 are refused.
    if (!std::isfinite(number) || std::floor(number) != number
        || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return false;
    *result = int(number);
    return true;
}

// It returns false so that callers can write `return refuse(...)`.
bool refuse(QString *reason, const char *text)
{
    if (reason)
        *reason = QString::fromLatin1(text);
    return false;
}

QByteArray jsonLine(const QJsonObject &object)
{
    // Compact JSON escapes line feeds inside strings, so the appended one is the only line feed
    // and ends the message.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

QString controlCommandName(ControlCommand command)
{
    for (const CommandName &entry : kCommandNames) {
        if (entry.command == command)
            return QString::fromLatin1(entry.name);
    }
    // An unlisted command gives an empty name, which readControlRequest would refuse as an unknown
    // command.
    return QString();
}

bool readControlRequest(const QByteArray &line, ControlRequest *request, QString *reason)
{
    // The length is checked here as well, so a caller that did not cap the line still gets it
    // refused.
    if (line.size() > kControlLineLimit)
        return refuse(reason, "too long");
    QJsonParseError error;
    // Never Qt's parser alone: it loses the memory of a member named twice.
    const QJsonDocument document = parseJsonText(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refuse(reason, "not a JSON object");
    const QJsonObject object = document.object();

    int version = 0;
    // A missing "v", or one sent as the string "1", gives "no version".
    if (!integralValue(object.value(QLatin1String(kVersionKey)), &version))
        return refuse(reason, "no version");
    if (version != kControlProtocolVersion)
        return refuse(reason, "unsupported version");

    const QJsonValue name = object.value(QLatin1String(kCommandKey));
    const CommandName *known = nullptr;
    for (const CommandName &entry : kCommandNames) {
        // A "cmd" that is not a string matches no entry, and the names are distinct, so at most
        // one entry matches.
        if (name.isString() && name.toString() == QLatin1String(entry.name))
            known = &entry;
    }
    if (!known)
        return refuse(reason, "unknown command");

    ControlRequest result;
    result.command = known->command;
    // "node" is allowed only for connect. For example, {"v":…,"cmd":"status","node":3} is refused
    // as an unexpected field.
    QSet<QString> allowed{QLatin1String(kVersionKey), QLatin1String(kCommandKey)};
    if (result.command == ControlCommand::Connect && object.contains(QLatin1String(kNodeKey))) {
        allowed.insert(QLatin1String(kNodeKey));
        // "node":0, "node":-2 and "node":1.5 all give "invalid node id".
        if (!integralValue(object.value(QLatin1String(kNodeKey)), &result.nodeId) || result.nodeId <= 0)
            return refuse(reason, "invalid node id");
    }
    // Every member is checked, so any key outside the allowed set refuses the whole request.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!allowed.contains(it.key()))
            return refuse(reason, "unexpected field");
    }
    *request = result;
    return true;
}

QByteArray controlRequestLine(const ControlRequest &request)
{
    QJsonObject object{{QLatin1String(kVersionKey), kControlProtocolVersion},
                       {QLatin1String(kCommandKey), controlCommandName(request.command)}};
    // A nodeId of 0 or less is left out, which the reader takes as a connect without a node.
    if (request.command == ControlCommand::Connect && request.nodeId > 0)
        object.insert(QLatin1String(kNodeKey), request.nodeId);
    return jsonLine(object);
}

QByteArray controlReplyLine(const ControlReply &reply)
{
    // Every field is always written, even when it holds its default.
    return jsonLine({{QLatin1String(kVersionKey), kControlProtocolVersion},
                     {QStringLiteral("ok"), reply.ok},
                     {QStringLiteral("message"), reply.message},
                     {QStringLiteral("state"), reply.state},
                     {QStringLiteral("signed_in"), reply.signedIn},
                     {QStringLiteral("node"), reply.node},
                     {QStringLiteral("node_id"), reply.nodeId},
                     {QStringLiteral("port"), reply.port}});
}

bool readControlReply(const QByteArray &line, ControlReply *reply)
{
    // A line that does not parse as an object gives an empty object, which then fails the version
    // test.
    const QJsonObject object = parseJsonText(line).object();
    int version = 0;
    if (!integralValue(object.value(QLatin1String(kVersionKey)), &version) || version != kControlProtocolVersion
        || !object.value(QStringLiteral("ok")).isBool() || !object.value(QStringLiteral("state")).isString())
        return false;
    reply->ok = object.value(QStringLiteral("ok")).toBool();
    // Missing optional fields fall back to an empty string, false or 0.
    reply->message = object.value(QStringLiteral("message")).toString();
    reply->state = object.value(QStringLiteral("state")).toString();
    reply->signedIn = object.value(QStringLiteral("signed_in")).toBool();
    reply->node = object.value(QStringLiteral("node")).toString();
    reply->nodeId = object.value(QStringLiteral("node_id")).toInt();
    reply->port = object.value(QStringLiteral("port")).toInt();
    return true;
}
