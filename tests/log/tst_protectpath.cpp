/*
 * Tests protectPath, which narrows a directory to 0700 and a file to 0600. It keeps a parent's
 * default ACL grant from reaching the protected directory or anything created in it later. It
 * refuses a symbolic link without touching the target, and it fails on a missing or empty path.
 * ACLs are set and read back through the setfacl and getfacl tools. init gives each test slot a
 * fresh temporary directory, since QtTest calls it before every slot.
 */
#include "log/protectpath.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

// Returns the permission bits, including setuid, setgid and sticky, read without following a link;
// the result is 0 when lstat fails.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

QString runAclTool(const QString &tool, const QStringList &arguments)
{
    QProcess process;
    process.start(tool, arguments);
    // A timeout or a non-zero exit gives a string that starts with "failed: " followed by the
    // tool's stderr, which callers test with startsWith.
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return QStringLiteral("failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class ProtectPathTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void narrowsModes();
    void removesInheritedAcls();
    void refusesSymlinks();
    void failsForMissingPath();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void ProtectPathTest::init()
{
    // Replacing the pointer deletes the previous QTemporaryDir, which removes that test's
    // directory.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void ProtectPathTest::narrowsModes()
{
    const QString directory = m_dir->filePath("private");
    QVERIFY(QDir().mkpath(directory));
    QVERIFY(::chmod(QFile::encodeName(directory).constData(), 0777) == 0);
    const QString file = directory + "/state.json";
    touch(file);
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0666) == 0);

    QVERIFY(protectPath(directory));
    QVERIFY(protectPath(file));
    QCOMPARE(modeOf(directory), mode_t(0700));
    QCOMPARE(modeOf(file), mode_t(0600));
}

void ProtectPathTest::removesInheritedAcls()
{
    const QString setfacl = QStandardPaths::findExecutable("setfacl");
    const QString getfacl = QStandardPaths::findExecutable("getfacl");
    if (setfacl.isEmpty() || getfacl.isEmpty())
        QFAIL("setfacl/getfacl are missing: install the acl package");

    const QString parent = m_dir->filePath("shared");
    QVERIFY(QDir().mkpath(parent));
    // The parent hands every new entry to another user; the protected directory must not.
    const QString grant = runAclTool(setfacl, {"-m", "d:u:nobody:rwx,u:nobody:rwx", parent});
    if (grant.startsWith("failed"))
        QSKIP("this file system does not support POSIX ACLs");

    const QString directory = parent + "/engine";
    QVERIFY(QDir().mkpath(directory));
    // The new directory inherited the default entry, so there is something for protectPath to
    // remove.
    QVERIFY(runAclTool(getfacl, {"-c", directory}).contains("nobody"));

    QVERIFY(protectPath(directory));
    const QString created = directory + "/config.json";
    touch(created);

    QVERIFY(!runAclTool(getfacl, {"-c", directory}).contains("nobody"));
    // A file made after protection must not inherit the grant either, so the directory's default
    // entries were removed as well as its access entries.
    QVERIFY(!runAclTool(getfacl, {"-c", created}).contains("nobody"));
    QCOMPARE(modeOf(directory), mode_t(0700));
}

void ProtectPathTest::refusesSymlinks()
{
    const QString target = m_dir->filePath("target");
    touch(target);
    QVERIFY(::chmod(QFile::encodeName(target).constData(), 0644) == 0);
    const QString link = m_dir->filePath("link");
    QVERIFY(QFile::link(target, link));

    QVERIFY(!protectPath(link));
    // The target keeps 0644, which shows that protectPath did not follow the link.
    QCOMPARE(modeOf(target), mode_t(0644));
}

void ProtectPathTest::failsForMissingPath()
{
    QVERIFY(!protectPath(m_dir->filePath("missing")));
    QVERIFY(!protectPath(QString()));
}

QTEST_GUILESS_MAIN(ProtectPathTest)
#include "tst_protectpath.moc"
