#include "app/trustedroots.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSslCertificate>
#include <QSslSocket>

namespace {

QList<QSslCertificate> certificatesInFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

class RootCollector
{
public:
    RootCollector() : m_systemDirectories(systemCertificateDirectories()) {}

    void addFile(const QString &path)
    {
        const QFileInfo info(path);
        const QString canonical = info.canonicalFilePath();
        if (canonical.isEmpty() || !info.isFile() || isSystemDirectory(info.absolutePath())
            || m_readFiles.contains(canonical))
            return;
        m_readFiles.insert(canonical);
        m_certificates += certificatesInFile(canonical);
    }

    // Every regular file directly in the directory, as the core reads such a directory.
    void addDirectory(const QString &path)
    {
        if (isSystemDirectory(path))
            return;
        const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo &entry : entries)
            addFile(entry.filePath());
    }

    QList<QSslCertificate> certificates() const { return m_certificates; }

private:
    bool isSystemDirectory(const QString &path) const
    {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return !canonical.isEmpty() && m_systemDirectories.contains(canonical);
    }

    const QStringList m_systemDirectories;
    QSet<QString> m_readFiles; // a certificate directory holds each file under several names
    QList<QSslCertificate> m_certificates;
};

} // namespace

int addTrustedRootsFromEnvironment()
{
    RootCollector collector;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty())
        collector.addFile(file);
    const QString directories = qEnvironmentVariable("SSL_CERT_DIR");
    for (const QString &directory : directories.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        collector.addDirectory(directory);

    const QList<QSslCertificate> added = collector.certificates();
    if (added.isEmpty())
        return 0;
    // Of the ways Qt 5.15 offers to extend the default CA list, this one alone keeps the
    // on-demand lookup of the system roots: an explicit list through QSslConfiguration
    // would switch it off and make every start read all system roots first.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QSslSocket::addDefaultCaCertificates(added);
    QT_WARNING_POP
    return added.size();
}
