/*
 * Turns a chosen node and a node list into a JSON configuration for the proxy core and writes it
 * to disk with owner-only access. buildOutbound() makes one TLS trojan outbound per node. build()
 * puts the chosen node first, adds each other usable node once, and places in front a selector
 * that defaults to the chosen node and receives all routed traffic.
 */
#include "proxy/coreconfig.h"

#include "log/protectpath.h"

#include <QJsonDocument>
#include <QSaveFile>

namespace {

// Used both as the selector's tag and as the route's final target, so everything the local inbound
// accepts passes through the selector.
const QString kSelectorTag = QStringLiteral("select");

QJsonObject selectorOutbound(const QStringList &tags, const QString &defaultTag)
{
    return {{QStringLiteral("type"), QStringLiteral("selector")},
            {QStringLiteral("tag"), kSelectorTag},
            {QStringLiteral("outbounds"), QJsonArray::fromStringList(tags)},
            {QStringLiteral("default"), defaultTag},
            {QStringLiteral("interrupt_exist_connections"), true}};
}

} // namespace

QJsonObject CoreConfig::buildOutbound(const Node &node, const QString &tag, const QString &certificatePath)
{
    // An empty object is the signal to callers: build() refuses a chosen node that gives one and
    // skips any other node that does.
    if (!node.hasConnectionDetails())
        return {};

    // Certificate checking stays on and TLS below 1.2 is refused. A certificate path is added only
    // when one is given.
    QJsonObject tls{{QStringLiteral("enabled"), true},
                    {QStringLiteral("server_name"), node.serverName},
                    {QStringLiteral("insecure"), false},
                    {QStringLiteral("min_version"), QStringLiteral("1.2")}};
    if (!certificatePath.isEmpty())
        tls.insert(QStringLiteral("certificate_path"), certificatePath);

    return {{QStringLiteral("type"), QStringLiteral("trojan")},
            {QStringLiteral("tag"), tag},
            {QStringLiteral("server"), node.host},
            {QStringLiteral("server_port"), node.port},
            {QStringLiteral("password"), node.password},
            {QStringLiteral("tls"), tls}};
}

QJsonObject CoreConfig::build(const Node &chosen, const QVector<Node> &nodes, int localPort,
                              const QString &controllerAddress, const QString &secret, bool verbose,
                              const QString &certificatePath, QString *error, QStringList *tags,
                              QVector<Node> *sources)
{
    const QString chosenTag = chosen.tag();
    const QJsonObject chosenOutbound = buildOutbound(chosen, chosenTag, certificatePath);
    // The chosen node must build and the port must lie in 1–65535. Otherwise every output is
    // emptied and an empty object is returned.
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
    QVector<Node> selectorSources{chosen};
    QJsonArray outbounds{chosenOutbound};
    for (const Node &node : nodes) {
        if (!node.hasId)
            continue;
        const QString tag = node.tag();
        // Seeding the tag list with the chosen tag keeps the chosen node from appearing twice.
        // Example: chosen A with nodes A, B without id, C unusable, and D gives tags [A, D] and
        // sources [A, D], matching outbounds [select, A, D].
        if (selectorTags.contains(tag) || !node.isUsable())
            continue;
        const QJsonObject outbound = buildOutbound(node, tag, certificatePath);
        if (outbound.isEmpty())
            continue;
        outbounds.append(outbound);
        selectorTags.append(tag);
        selectorSources.append(node);
    }
    // Prepended after the loop because the selector needs the complete tag list, and it ends up
    // first among the outbounds.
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
    // The controller section, with its secret, is written only when an address is given.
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
    // Short-circuiting keeps commit() from running after a failed narrowing or a short write, so
    // an existing target stays as it was. protectPath() then strips ACLs on the final path and
    // checks its owner.
    if (!narrowed || !written || !file.commit() || !protectPath(path)) {
        if (error)
            *error = QStringLiteral("无法保护代理配置。");
        return false;
    }
    return true;
}
