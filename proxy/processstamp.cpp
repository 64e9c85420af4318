#include "proxy/processstamp.h"

#include <cmath>

bool isProcessRunAlive(const QJsonValue &pid, const QString &stamp)
{
    // A pid no integer can hold names no process; converting it would be undefined.
    const double number = pid.toDouble();
    if (!std::isfinite(number) || number < 1 || number >= 9.2e18)
        return false;
    const QString current = processStartStamp(static_cast<qint64>(number));
    return !current.isEmpty() && current == stamp;
}
