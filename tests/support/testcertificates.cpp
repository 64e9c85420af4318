/*
 * Makes a throwaway certificate authority and one leaf certificate with the openssl command line,
 * all in one directory. create writes the leaf's extension file, then runs openssl three times: a
 * self-signed CA, the leaf key and request, then the CA signing that request. The path getters
 * only join file names onto the directory, and trustInQt adds a CA to Qt's default TLS
 * configuration.
 */
#include "support/testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace {

bool runOpenssl(const QString &directory, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    // Merged output lets the error carry openssl's own message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // A run that has not ended within 30 seconds, crashed or exited nonzero fails; the first
    // argument names the step in the error.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2 %3")
                         .arg(arguments.value(0), process.errorString(),
                              QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

QStringList ecKeyArguments()
{
    // Each key is a fresh P-256 EC key written unencrypted, readable without a passphrase.
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
}

} // namespace

bool TestCertificates::create(const QString &directory, const QStringList &dnsNames, QString *error)
{
    // Stored absolute, so the getters' paths hold whatever the current directory is.
    m_directory = QDir(directory).absolutePath();
    m_dnsNames = dnsNames;
    if (!QDir().mkpath(m_directory)) {
        *error = QStringLiteral("cannot create %1").arg(m_directory);
        return false;
    }

    QStringList altNames;
    for (const QString &name : dnsNames)
        altNames.append(QStringLiteral("DNS:") + name);
    altNames.append(QStringLiteral("IP:127.0.0.1"));
    QFile extensions(m_directory + QStringLiteral("/leaf.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1").arg(extensions.fileName());
        return false;
    }
    extensions.write("basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=" + altNames.join(QLatin1Char(',')).toUtf8() + "\n");
    extensions.close();

    const QString commonName = dnsNames.value(0, QStringLiteral("127.0.0.1"));
    // The steps run in order and stop at the first failure, whose message is left in `error`.
    return runOpenssl(m_directory,
                      QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKeyArguments()
                              + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                            QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                            QStringLiteral("-days"), QStringLiteral("30"),
                                            QStringLiteral("-subj"), QStringLiteral("/CN=Brallenvox Test CA"),
                                            QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                            QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                      error)
            && runOpenssl(m_directory,
                          QStringList{QStringLiteral("req"), QStringLiteral("-new")} + ecKeyArguments()
                                  + QStringList{QStringLiteral("-keyout"), QStringLiteral("leaf.key"),
                                                QStringLiteral("-out"), QStringLiteral("leaf.csr"),
                                                QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName},
                          error)
            && runOpenssl(m_directory,
                          {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                           QStringLiteral("leaf.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                           QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                           QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                           QStringLiteral("leaf.pem"), QStringLiteral("-days"), QStringLiteral("30"),
                           QStringLiteral("-extfile"), QStringLiteral("leaf.ext")},
                          error);
}

QString TestCertificates::caCertificatePath() const
{
    return m_directory + QStringLiteral("/ca.pem");
}

QString TestCertificates::leafCertificatePath() const
{
    return m_directory + QStringLiteral("/leaf.pem");
}

QString TestCertificates::leafKeyPath() const
{
    return m_directory + QStringLiteral("/leaf.key");
}

void TestCertificates::trustInQt(const QString &caPath)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The CAs already there are kept and the file's PEM certificates appended, so the process
    // trusts the throwaway CA wherever Qt's default configuration is used.
    configuration.addCaCertificates(QSslCertificate::fromPath(caPath, QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(configuration);
}
