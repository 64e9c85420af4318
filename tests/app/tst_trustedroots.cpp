/*
 * Checks addTrustedRootsFromEnvironment, which loads certificates named by SSL_CERT_FILE and the
 * colon-separated SSL_CERT_DIR list, appends them to Qt's default SSL configuration and returns
 * how many it added. initTestCase starts a LocalTestNode whose responder is trusted once its test
 * CA is, and prepares an empty directory and one holding that CA beside a non-certificate file.
 * Each row first shows the handshake fails, then calls the function and compares the roots and a
 * second fetch. cleanup restores the default configuration saved before any row, so additions
 * never leak into the next row.
 */
#include "app/trustedroots.h"
#include "support/localtestnode.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QtTest>

#include <memory>

class TrustedRootsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void environmentRootsAreTrusted_data();
    void environmentRootsAreTrusted();

private:
    QNetworkReply::NetworkError fetchFromResponder();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalTestNode> m_node;
    QSslConfiguration m_original;
};

void TrustedRootsTest::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_node = std::make_unique<LocalTestNode>();
    QString error;
    QVERIFY2(m_node->start(&error, 0), qPrintable(error));
    // The variables may be set where the tests run.
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
    m_original = QSslConfiguration::defaultConfiguration();

    QDir(m_dir->path()).mkpath("empty");
    QDir(m_dir->path()).mkpath("with-ca");
    QVERIFY(QFile::copy(m_node->certificates().caCertificatePath(), m_dir->filePath("with-ca/test-ca.pem")));
    // The README gives the directory a file that is not a certificate; the rows expect it to be
    // skipped and only test-ca.pem counted.
    QFile notACertificate(m_dir->filePath("with-ca/README"));
    QVERIFY(notACertificate.open(QIODevice::WriteOnly));
    notACertificate.write("not a certificate\n");
}

void TrustedRootsTest::cleanup()
{
    qunsetenv("SSL_CERT_FILE");
    qunsetenv("SSL_CERT_DIR");
    QSslConfiguration::setDefaultConfiguration(m_original);
}

QNetworkReply::NetworkError TrustedRootsTest::fetchFromResponder()
{
    QNetworkAccessManager manager;
    // NoProxy keeps any proxy from the environment out of the path, so the outcome depends only on
    // TLS trust; the 5 s transfer timeout normally ends the reply before the spy's 10 s wait runs
    // out.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(m_node->responder().url("/generate_204"));
    request.setTransferTimeout(5000);
    QNetworkReply *reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(10000);
    const QNetworkReply::NetworkError error = reply->error();
    delete reply;
    return error;
}

void TrustedRootsTest::environmentRootsAreTrusted_data()
{
    QTest::addColumn<QString>("certFile");
    QTest::addColumn<QString>("certDir");
    QTest::addColumn<int>("added");

    QTest::newRow("neither variable") << QString() << QString() << 0;
    QTest::newRow("file") << "CA" << QString() << 1;
    QTest::newRow("directory list") << QString() << "DIR/missing:DIR/empty:DIR/with-ca" << 1;
    // The same CA reached through both variables is counted and appended twice, as the expected
    // list built below mirrors.
    QTest::newRow("both") << "CA" << "DIR/with-ca" << 2;
    QTest::newRow("missing file, empty directory") << "DIR/missing.pem" << "DIR/empty" << 0;
    // Qt finds the system roots by itself; reading them again would only slow the start.
    QTest::newRow("system store") << "/etc/ssl/certs/ca-certificates.crt" << "/etc/ssl/certs" << 0;
}

void TrustedRootsTest::environmentRootsAreTrusted()
{
    QFETCH(QString, certFile);
    QFETCH(QString, certDir);
    QFETCH(int, added);
    const QString ca = m_node->certificates().caCertificatePath();
    certFile.replace("CA", ca).replace("DIR", m_dir->path());
    certDir.replace("DIR", m_dir->path());
    if (!certFile.isEmpty())
        qputenv("SSL_CERT_FILE", QFile::encodeName(certFile));
    if (!certDir.isEmpty())
        qputenv("SSL_CERT_DIR", QFile::encodeName(certDir));

    // The default configuration does not yet trust the test CA, so a failing handshake here shows
    // that a later success comes from the call alone.
    QCOMPARE(fetchFromResponder(), QNetworkReply::SslHandshakeFailedError);
    QCOMPARE(addTrustedRootsFromEnvironment(), added);
    const QList<QSslCertificate> roots = QSslConfiguration::defaultConfiguration().caCertificates();
    if (added == 0) {
        QCOMPARE(roots, m_original.caCertificates());
        QCOMPARE(fetchFromResponder(), QNetworkReply::SslHandshakeFailedError);
        return;
    }
    QList<QSslCertificate> expected = m_original.caCertificates();
    // Expected order is the original roots followed by one copy of the test CA per addition;
    // QCOMPARE on lists checks that order too.
    for (int copy = 0; copy < added; ++copy)
        expected.append(QSslCertificate::fromPath(ca).value(0));
    QCOMPARE(roots, expected);
    QCOMPARE(fetchFromResponder(), QNetworkReply::NoError);
}

QTEST_GUILESS_MAIN(TrustedRootsTest)
#include "tst_trustedroots.moc"
