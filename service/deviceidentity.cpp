/*
 * Derives this computer's identity once per process and checks that the program files exist. The
 * platform file supplies the raw identity and the file names; deviceIdentity() keeps the first
 * non-empty result in a function-local static. programFilesMissing() reduces missingProgramFiles()
 * to a yes or no, for the program's own directory by default.
 */
#include "service/deviceidentity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QMessageAuthenticationCode>

namespace {

// Makes the identity specific to this application: the same machine identifier yields
// an unrelated value in any other program that hashes it.
const QByteArray kIdentityApplicationId = QByteArrayLiteral("Brallenvox client6 device identity");

QString &cachedIdentity()
{
    static QString identity;
    return identity;
}

} // namespace

QString deviceIdentityFromMachineId(const QByteArray &machineId)
{
    const QByteArray trimmed = machineId.trimmed();
    if (trimmed.isEmpty())
        return QString();
    // HMAC-SHA256 with the machine identifier as message and the application text as key. Only the
    // first 16 bytes are kept, which gives 32 upper-case hexadecimal digits.
    const QByteArray hex = QMessageAuthenticationCode::hash(trimmed, kIdentityApplicationId,
                                                            QCryptographicHash::Sha256)
                               .left(16)
                               .toHex()
                               .toUpper();
    // The 32 digits are split 8+4+4+4+12, e.g. "0123456789ABCDEF…" becomes "01234567-89AB-CDEF-…".
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4)
                               + '-' + hex.mid(20, 12));
}

QString deviceIdentity()
{
    QString &identity = cachedIdentity();
    // An empty cache means either never read or last read failed, so a failure costs one platform
    // read per call until it succeeds.
    if (identity.isEmpty())
        identity = readDeviceIdentity();
    return identity;
}

bool programFilesMissing()
{
    return programFilesMissing(QCoreApplication::applicationDirPath());
}

bool programFilesMissing(const QString &directory)
{
    return !missingProgramFiles(directory).isEmpty();
}

QStringList missingProgramFiles(const QString &directory)
{
    QStringList missing;
    for (const QString &name : programFileNames()) {
        const QFileInfo file(directory + QLatin1Char('/') + name);
        if (!file.isFile())
            missing.append(name);
    }
    return missing;
}
