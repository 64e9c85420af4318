#include "proxy/processstamp.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace {

// Start times count from boot, so the boot id keeps stamps of different boots apart.
QByteArray bootId()
{
    static const QByteArray id = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }();
    return id;
}

} // namespace

QString processStartStamp(qint64 pid)
{
    if (pid <= 0)
        return QString();
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray stat = file.readAll();

    // "pid (comm) state ppid ... starttime ...": the command name may hold spaces and
    // parentheses, so the fields are counted from the last ")". The state is field 3
    // and the start time, in clock ticks since boot, field 22.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return QString();
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 20)
        return QString();
    const QByteArray &state = fields.at(0);
    if (state == "Z" || state == "X" || state == "x")
        return QString();
    bool numeric = false;
    const qulonglong startTime = fields.at(19).toULongLong(&numeric);
    if (!numeric)
        return QString();
    return QString::fromLatin1(bootId()) + QLatin1Char('-') + QString::number(startTime);
}
