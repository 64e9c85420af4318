#pragma once

#include <QString>

class QIODevice;

// Checks that the core executable is the one installed with the client: its SHA-256
// digest must match "version.json" next to it. A successful check is remembered by the
// file's path, size and modification time, so an untouched core is hashed only once.
class CoreVerifier
{
public:
    // True when the core may run. `digest` receives the computed digest when the file
    // was hashed and accepted now, and stays empty when the remembered check was used.
    bool verify(const QString &corePath, QString *error, QString *digest = nullptr);

    // The checksum file's "version" as last read, also after a failed check.
    QString coreVersion() const { return m_coreVersion; }

    // "<absolute path>|<size>|<modification time in ms since the epoch>".
    static QString fingerprint(const QString &path);

    // Lower-case hexadecimal SHA-256 of everything `device` still has to read; empty
    // when reading fails.
    static QString sha256Hex(QIODevice *device);

private:
    QString m_verifiedFingerprint;
    QString m_coreVersion;
};
