#include "proxy/systemproxy.h"

#include <cmath>

namespace {

// Direct, proxy, configuration script URL and auto-detect: the only bits a read yields.
constexpr double kAllFlags = 1 | 2 | 4 | 8;

bool isFlagsWord(const QJsonValue &flags)
{
    if (!flags.isDouble())
        return false;
    const double value = flags.toDouble();
    return value >= 0 && value <= kAllFlags && std::floor(value) == value;
}

} // namespace

bool isValidProxySnapshot(const QJsonObject &snapshot)
{
    return snapshot.size() == 4 && isFlagsWord(snapshot.value(QStringLiteral("flags")))
        && snapshot.value(QStringLiteral("server")).isString() && snapshot.value(QStringLiteral("bypass")).isString()
        && snapshot.value(QStringLiteral("pac")).isString();
}
