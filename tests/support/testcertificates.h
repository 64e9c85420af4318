#pragma once

#include <QString>
#include <QStringList>

// A throwaway certificate authority and one leaf certificate signed by it, made with the
// openssl command line tool. The leaf names `dnsNames` and the address 127.0.0.1, so the
// same pair serves the trojan servers and the HTTPS responder.
class TestCertificates
{
public:
    bool create(const QString &directory, const QStringList &dnsNames, QString *error);

    QString directory() const { return m_directory; }
    QStringList dnsNames() const { return m_dnsNames; }
    QString caCertificatePath() const;   // PEM
    QString leafCertificatePath() const; // PEM
    QString leafKeyPath() const;         // PEM, unencrypted EC key

    // Adds the CA to QSslConfiguration::defaultConfiguration() of this process.
    static void trustInQt(const QString &caPath);

private:
    QString m_directory;
    QStringList m_dnsNames;
};
