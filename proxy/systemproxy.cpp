#include "proxy/systemproxy.h"

bool isValidProxySnapshot(const QJsonObject &snapshot)
{
    return snapshot.contains(QStringLiteral("flags")) && snapshot.value(QStringLiteral("server")).isString()
        && snapshot.value(QStringLiteral("bypass")).isString() && snapshot.value(QStringLiteral("pac")).isString();
}
