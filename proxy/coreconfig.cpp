#include "proxy/coreconfig.h"

#include "log/protectpath.h"

#include <QJsonDocument>
#include <QSaveFile>

#include <cmath>

namespace {

const QString kSelectorTag = QStringLiteral("select");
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

QJsonObject selectorOutbound(const QStringList &tags, const QString &defaultTag)
{
    return {{QStringLiteral("type"), QStringLiteral("selector")},
            {QStringLiteral("tag"), kSelectorTag},
            {QStringLiteral("outbounds"), QJsonArray::fromStringList(tags)},
            {QStringLiteral("default"), defaultTag},
            {QStringLiteral("interrupt_exist_connections"), true}};
}

} // namespace

qint64 CoreConfig::toInteger(const QJsonValue &value, bool *ok)
{
    bool converted = false;
    qint64 result = 0;
    if (value.isDouble()) {
        const double number = value.toDouble();
        converted = std::isfinite(number) && std::fabs(number) < 9.2e18;
        if (converted)
            result = static_cast<qint64>(number);
    } else if (value.isString()) {
        result = value.toString().trimmed().toLongLong(&converted);
    }
    if (ok)
        *ok = converted;
    return converted ? result : 0;
}

QString CoreConfig::nodeTag(const QJsonObject &node)
{
    if (!node.contains(QStringLiteral("id")))
        return QStringLiteral("node-selected");
    return QStringLiteral("node-%1").arg(toInteger(node.value(QStringLiteral("id"))));
}

QJsonObject CoreConfig::buildOutbound(const QJsonObject &node, const QString &tag, const QString &certificatePath)
{
    const QString host = node.value(QStringLiteral("remoteAddr")).toString().trimmed();
    const QString password = node.value(QStringLiteral("password")).toString();
    bool portConverted = true;
    qint64 port = 443;
    if (node.contains(QStringLiteral("remotePort")))
        port = toInteger(node.value(QStringLiteral("remotePort")), &portConverted);

    if (host.isEmpty() || host.size() > kMaxHostLength || host.contains(QLatin1Char('/')) || containsSpace(host) || password.isEmpty()
        || !portConverted || port < 1 || port > 65535)
        return {};

    QString serverName = node.value(QStringLiteral("sni")).toString().trimmed();
    if (serverName.isEmpty())
        serverName = host;

    QJsonObject tls{{QStringLiteral("enabled"), true},
                    {QStringLiteral("server_name"), serverName},
                    {QStringLiteral("insecure"), false},
                    {QStringLiteral("min_version"), QStringLiteral("1.2")}};
    if (!certificatePath.isEmpty())
        tls.insert(QStringLiteral("certificate_path"), certificatePath);

    return {{QStringLiteral("type"), QStringLiteral("trojan")},
            {QStringLiteral("tag"), tag},
            {QStringLiteral("server"), host},
            {QStringLiteral("server_port"), static_cast<int>(port)},
            {QStringLiteral("password"), password},
            {QStringLiteral("tls"), tls}};
}

bool CoreConfig::isUsableNode(const QJsonObject &node)
{
    return toInteger(node.value(QStringLiteral("isValid"))) >= 1 && !buildOutbound(node, QString(), QString()).isEmpty();
}

QJsonObject CoreConfig::build(const QJsonObject &chosen, const QJsonArray &nodes, int localPort,
                              const QString &controllerAddress, const QString &secret, bool verbose,
                              const QString &certificatePath, QString *error, QStringList *tags,
                              QList<QJsonObject> *sources)
{
    const QString chosenTag = nodeTag(chosen);
    const QJsonObject chosenOutbound = buildOutbound(chosen, chosenTag, certificatePath);
    if (chosenOutbound.isEmpty() || localPort < 1 || localPort > 65535) {
        if (error)
            *error = QStringLiteral("节点地址、端口或凭据不完整。请刷新节点列表。");
        if (tags)
            tags->clear();
        if (sources)
            sources->clear();
        return {};
    }

    QStringList selectorTags{chosenTag};
    QList<QJsonObject> selectorSources{chosen};
    QJsonArray outbounds{chosenOutbound};
    for (const QJsonValue &value : nodes) {
        const QJsonObject node = value.toObject();
        if (!node.contains(QStringLiteral("id")))
            continue;
        const QString tag = nodeTag(node);
        if (selectorTags.contains(tag) || !isUsableNode(node))
            continue;
        const QJsonObject outbound = buildOutbound(node, tag, certificatePath);
        if (outbound.isEmpty())
            continue;
        outbounds.append(outbound);
        selectorTags.append(tag);
        selectorSources.append(node);
    }
    outbounds.prepend(selectorOutbound(selectorTags, chosenTag));

    QJsonObject config{
        {QStringLiteral("log"),
         QJsonObject{{QStringLiteral("level"), verbose ? QStringLiteral("info") : QStringLiteral("warn")},
                     {QStringLiteral("timestamp"), true}}},
        {QStringLiteral("inbounds"),
         QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("mixed")},
                                {QStringLiteral("tag"), QStringLiteral("local")},
                                {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
                                {QStringLiteral("listen_port"), localPort}}}},
        {QStringLiteral("outbounds"), outbounds},
        {QStringLiteral("route"), QJsonObject{{QStringLiteral("final"), kSelectorTag}}}};
    if (!controllerAddress.isEmpty()) {
        config.insert(QStringLiteral("experimental"),
                      QJsonObject{{QStringLiteral("clash_api"),
                                   QJsonObject{{QStringLiteral("external_controller"), controllerAddress},
                                               {QStringLiteral("secret"), secret}}}});
    }
    if (error)
        error->clear();
    if (tags)
        *tags = selectorTags;
    if (sources)
        *sources = selectorSources;
    return config;
}

bool CoreConfig::write(const QJsonObject &config, const QString &path, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = QStringLiteral("无法写入代理配置。");
        return false;
    }
    // The file holds credentials: narrow it before anything is written into it.
    const bool narrowed = file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray content = QJsonDocument(config).toJson(QJsonDocument::Compact);
    const bool written = file.write(content) == content.size();
    if (!narrowed || !written || !file.commit() || !protectPath(path)) {
        if (error)
            *error = QStringLiteral("无法保护代理配置。");
        return false;
    }
    return true;
}
