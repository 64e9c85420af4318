/*
 * Lists the existing OpenSSL certificate directories as canonical paths, so symbolic links resolve
 * and candidates naming the same directory appear once; candidates that do not exist yield an
 * empty path and are left out.
 */
#include "app/trustedroots.h"

#include <QFileInfo>

QStringList systemCertificateDirectories()
{
    // The OpenSSL certificate directories Qt looks up on demand on Linux distributions.
    static const char *const candidates[] = {"/etc/ssl/certs", "/usr/lib/ssl/certs", "/etc/pki/tls/certs",
                                             "/etc/openssl/certs", "/usr/local/ssl/certs", "/var/ssl/certs"};
    QStringList directories;
    for (const char *candidate : candidates) {
        const QString canonical = QFileInfo(QString::fromLatin1(candidate)).canonicalFilePath();
        if (!canonical.isEmpty() && !directories.contains(canonical))
            directories.append(canonical);
    }
    return directories;
}
