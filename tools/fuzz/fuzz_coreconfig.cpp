// A node record from the service turned into the proxy core's configuration. The input is
// a JSON value: an object is the chosen node alone, an array is the node list with its
// first entry chosen.
#include "fuzzsupport.h"
#include "log/jsontext.h"
#include "proxy/coreconfig.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument document = parseJsonText(fuzzBytes(data, size));
    QVector<Node> nodes;
    Node chosen;
    if (document.isArray()) {
        nodes = parseNodes(document.array());
        chosen = Node::fromJson(document.array().first().toObject());
    } else {
        chosen = Node::fromJson(document.object());
        nodes.append(chosen);
    }

    (void)chosen.tag();
    for (const QJsonValue &value : qAsConst(chosen.record))
        (void)nodeInteger(value);
    QString error;
    QStringList tags;
    const QJsonObject config = CoreConfig::build(chosen, nodes, 1080, QStringLiteral("127.0.0.1:9090"),
                                                 QStringLiteral("0123456789abcdef0123456789abcdef"), false,
                                                 QString(), &error, &tags);
    fuzzCheck(config.isEmpty() != error.isEmpty(), "either a configuration or an error");
    if (!config.isEmpty())
        fuzzCheck(!tags.isEmpty(), "a configuration has outbound tags");
    return 0;
}
