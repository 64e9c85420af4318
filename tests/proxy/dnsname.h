#pragma once

#include <QLatin1Char>
#include <QString>

#include <algorithm>

// A DNS name of `length` characters made of labels no longer than 63, for the limits on a
// node's host name.
inline QString dnsName(int length)
{
    QString name;
    while (name.size() < length) {
        const int label = std::min(63, length - name.size());
        name += QString(label, QLatin1Char('a' + name.size() % 26));
        if (name.size() < length - 1)
            name += QLatin1Char('.');
    }
    return name;
}
