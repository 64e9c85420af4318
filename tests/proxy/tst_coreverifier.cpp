/*
 * Tests CoreVerifier, which accepts a core binary only if version.json beside it holds a non-empty
 * text version and a matching SHA-256 digest. verify returns the verdict, fills a message on
 * failure and reports the hex digest when it actually hashed. coreVersion keeps the version read
 * from the file. A successful check is remembered per path, so an unchanged file passes again
 * without hashing, reported through an empty digest. init gives every test a fresh directory, so
 * files from one test never reach another.
 */
#include "proxy/coreverifier.h"
#include "support/testenvironment.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// kMissing is expected when the core or its checksum file is absent, and kMismatch for every other
// rejection.
const QString kMissing = QStringLiteral("缺少 sing-box 内核或校验文件，请重新安装客户端。");
const QString kMismatch = QStringLiteral("代理内核校验失败，请重新安装客户端。");
const QByteArray kCore = QByteArrayLiteral("#!/bin/sh\necho core one\n");

// The reference digest as lower-case hex, computed independently of the verifier.
QString hexDigest(const QByteArray &content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // True only when the file opens and every byte is written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Lets tests give the core a chosen modification time, so they control whether it looks unchanged.
bool setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

} // namespace

class CoreVerifierTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void checksum_data();
    void checksum();
    void versionIsKeptFromFailedCheck();
    void untouchedCoreIsHashedOnce();
    void replacedCoreIsCheckedAgain();
    void digestMatchesOtherImplementation();
    void installedRealCorePasses();

private:
    QString corePath() const { return m_directory->filePath(QStringLiteral("sing-box")); }
    QString checksumPath() const { return m_directory->filePath(QStringLiteral("version.json")); }
    std::unique_ptr<QTemporaryDir> m_directory;
};

void CoreVerifierTest::init()
{
    m_directory = std::make_unique<QTemporaryDir>();
    QVERIFY(m_directory->isValid());
}

void CoreVerifierTest::checksum_data()
{
    QTest::addColumn<bool>("writeCore");
    QTest::addColumn<QByteArray>("checksumFile"); // empty: no checksum file
    QTest::addColumn<QString>("error");           // empty: accepted

    const QString digest = hexDigest(kCore);
    auto listed = [](const QJsonObject &object) { return QJsonDocument(object).toJson(); };
    // The upper-case row shows the digest is compared without regard to case, and extra members
    // are ignored. The version must be non-empty text, and the file must be a JSON object.
    QTest::newRow("lower-case digest") << true << listed({{"version", "1.0"}, {"sha256", digest}}) << QString();
    QTest::newRow("upper-case digest") << true << listed({{"version", "1.0"}, {"sha256", digest.toUpper()}}) << QString();
    QTest::newRow("other members ignored") << true << listed({{"version", "1.0"}, {"sha256", digest}, {"x", 1}}) << QString();
    QTest::newRow("wrong digest") << true << listed({{"version", "1.0"}, {"sha256", hexDigest("other")}}) << kMismatch;
    QTest::newRow("empty version") << true << listed({{"version", ""}, {"sha256", digest}}) << kMismatch;
    QTest::newRow("missing version") << true << listed({{"sha256", digest}}) << kMismatch;
    QTest::newRow("version not text") << true << listed({{"version", 1}, {"sha256", digest}}) << kMismatch;
    QTest::newRow("missing digest") << true << listed({{"version", "1.0"}}) << kMismatch;
    QTest::newRow("not JSON") << true << QByteArray("version=1.0") << kMismatch;
    QTest::newRow("JSON array") << true << QByteArray("[\"1.0\"]") << kMismatch;
    QTest::newRow("checksum file missing") << true << QByteArray() << kMissing;
    QTest::newRow("core missing") << false << listed({{"version", "1.0"}, {"sha256", digest}}) << kMissing;
}

void CoreVerifierTest::checksum()
{
    QFETCH(bool, writeCore);
    QFETCH(QByteArray, checksumFile);
    QFETCH(QString, error);
    if (writeCore)
        QVERIFY(writeFile(corePath(), kCore));
    if (!checksumFile.isEmpty())
        QVERIFY(writeFile(checksumPath(), checksumFile));

    CoreVerifier verifier;
    QString message;
    // Seeded with "stale" to prove that failure clears the digest and success replaces it with the
    // full hex value.
    QString digest = QStringLiteral("stale");
    const bool accepted = verifier.verify(corePath(), &message, &digest);
    QCOMPARE(accepted, error.isEmpty());
    if (accepted) {
        QCOMPARE(digest, hexDigest(kCore));
        QCOMPARE(verifier.coreVersion(), QStringLiteral("1.0"));
    } else {
        QCOMPARE(message, error);
        QVERIFY(digest.isEmpty());
    }
}

void CoreVerifierTest::versionIsKeptFromFailedCheck()
{
    QVERIFY(writeFile(corePath(), kCore));
    QVERIFY(writeFile(checksumPath(), QJsonDocument(QJsonObject{{"version", "9.9"}, {"sha256", hexDigest("x")}}).toJson()));
    CoreVerifier verifier;
    QString message;
    QVERIFY(!verifier.verify(corePath(), &message));
    // The version is recorded even though the digest did not match.
    QCOMPARE(verifier.coreVersion(), QStringLiteral("9.9"));
}

void CoreVerifierTest::untouchedCoreIsHashedOnce()
{
    QVERIFY(writeFile(corePath(), kCore));
    QVERIFY(writeFile(checksumPath(), QJsonDocument(QJsonObject{{"version", "1.0"}, {"sha256", hexDigest(kCore)}}).toJson()));
    CoreVerifier verifier;
    QString message;
    QString digest;
    QVERIFY(verifier.verify(corePath(), &message, &digest));
    QVERIFY(!digest.isEmpty());

    // The remembered check is used even though the checksum file is gone now.
    QVERIFY(QFile::remove(checksumPath()));
    // An empty digest shows this pass came from the remembered check, not from hashing again.
    QVERIFY(verifier.verify(corePath(), &message, &digest));
    QVERIFY(digest.isEmpty());

    // The same file under another path is a new check.
    const QString other = m_directory->filePath(QStringLiteral("other"));
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QFile::copy(corePath(), other + QStringLiteral("/sing-box")));
    // Identical bytes under another path are not covered by the remembered check. With no
    // version.json beside the copy, the check fails with kMissing.
    QVERIFY(!verifier.verify(other + QStringLiteral("/sing-box"), &message, &digest));
    QCOMPARE(message, kMissing);

    // A core that vanished is never taken for the remembered one.
    QVERIFY(QFile::remove(corePath()));
    // Once the file is gone, the remembered success no longer applies and the check fails.
    QVERIFY(!verifier.verify(corePath(), &message, &digest));
    QCOMPARE(message, kMissing);
}

void CoreVerifierTest::replacedCoreIsCheckedAgain()
{
    QVERIFY(writeFile(corePath(), kCore));
    QVERIFY(writeFile(checksumPath(), QJsonDocument(QJsonObject{{"version", "1.0"}, {"sha256", hexDigest(kCore)}}).toJson()));
    // An hour in the past, so the later time set below is a clear change.
    const QDateTime installed = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QVERIFY(setModified(corePath(), installed));

    CoreVerifier verifier;
    QString message;
    QString digest;
    QVERIFY(verifier.verify(corePath(), &message, &digest));

    // Same size, other content, new time: hashed again and refused.
    QByteArray replaced = kCore;
    // One byte changes but the size stays the same, so only the content and the time tell the
    // files apart.
    replaced[replaced.size() - 2] = 'X';
    QVERIFY(writeFile(corePath(), replaced));
    QVERIFY(setModified(corePath(), installed.addSecs(60)));
    QCOMPARE(QFileInfo(corePath()).size(), qint64(kCore.size()));
    QVERIFY(!verifier.verify(corePath(), &message, &digest));
    QCOMPARE(message, kMismatch);

    // The failure did not forget the earlier success: the original file with its
    // original time is accepted without hashing.
    QVERIFY(writeFile(corePath(), kCore));
    QVERIFY(setModified(corePath(), installed));
    // The original content with its original time matches the remembered success, so it passes
    // with an empty digest.
    QVERIFY(verifier.verify(corePath(), &message, &digest));
    QVERIFY(digest.isEmpty());
}

void CoreVerifierTest::digestMatchesOtherImplementation()
{
    // Several buffer lengths of a file larger than one read.
    QByteArray content;
    // More than 3 MiB of decimal numbers, so the file spans more than one read buffer.
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i)
        content.append(QByteArray::number(i));
    QVERIFY(writeFile(corePath(), content));
    QFile file(corePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(CoreVerifier::sha256Hex(&file), hexDigest(content));

    // An empty device must hash to the digest of empty input.
    QBuffer empty;
    QVERIFY(empty.open(QIODevice::ReadOnly));
    QCOMPARE(CoreVerifier::sha256Hex(&empty), hexDigest(QByteArray()));
}

void CoreVerifierTest::installedRealCorePasses()
{
    VERIFY_REAL_CORE();
    CoreVerifier verifier;
    QString message;
    QVERIFY2(verifier.verify(coreBinaryPath(), &message), qPrintable(message));
    // The installed core's checksum file must also carry a non-empty version.
    QVERIFY(!verifier.coreVersion().isEmpty());
}

QTEST_GUILESS_MAIN(CoreVerifierTest)
#include "tst_coreverifier.moc"
