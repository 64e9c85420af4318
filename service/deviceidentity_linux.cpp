#include "service/deviceidentity.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

namespace {

// machine-id(5): 32 lower-case hexadecimal characters and a line feed.
constexpr qint64 kMachineIdMaxSize = 256;

QByteArray readMachineId()
{
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray id = file.read(kMachineIdMaxSize).trimmed();
        if (!id.isEmpty())
            return id;
    }
    return QByteArray();
}

} // namespace

QString readDeviceIdentity()
{
    return deviceIdentityFromMachineId(readMachineId());
}

QStringList programFileNames()
{
    // TLS comes from the system's libraries, so only the core and its checksum file
    // ship with the program.
    return {QStringLiteral("core/sing-box"), QStringLiteral("core/version.json")};
}

OperatingSystemFacts currentOperatingSystem()
{
    // The kernel release, e.g. "6.1.0-13-amd64": its leading numbers are the version.
    OperatingSystemFacts facts;
    facts.name = QStringLiteral("Linux");
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const QRegularExpressionMatch match = numbers.match(QSysInfo::kernelVersion());
    if (match.hasMatch()) {
        facts.major = match.captured(1).toInt();
        facts.minor = match.captured(2).toInt();
        facts.micro = match.captured(3).toInt();
    }
    return facts;
}
