/*
 * Tests that prepare creates an "engine-" directory with six more characters under the runtime
 * folder, with owner-only permissions and an owner.json marker holding this process's pid and
 * start stamp, and that remove() and destruction delete it. Tests that cleanupStale deletes only
 * engine-prefixed real directories whose marker shows the owner process is gone or its pid now
 * belongs to a later process. initTestCase points the XDG data and config homes into a temporary
 * root so the runtime folder lies inside it. init deletes that folder before every test, so each
 * test starts without one.
 */
#include "log/eventlog.h"
#include "proxy/enginedirectory.h"
#include "proxy/processstamp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// All nine owner/group/other bits; masking with it drops Qt's ReadUser/WriteUser/ExeUser flags, so
// comparisons see only the classic mode bits.
const QFileDevice::Permissions kEveryone = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
    | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
    | QFileDevice::WriteOther | QFileDevice::ExeOther;
// Mode 0700: the owner may read, write and enter; group and others get nothing.
const QFileDevice::Permissions kOwnerDirectory = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A short write counts as failure just like a failed open, and Truncate drops any earlier
    // content.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray marker(const QJsonObject &object)
{
    // toJson() without arguments produces indented output ending in a newline.
    return QJsonDocument(object).toJson();
}

// The pid of a process that has ended.
qint64 deadPid()
{
    QProcess process;
    // The trivial `true` command exits at once; if it cannot start, 0 is returned.
    process.start(QStringLiteral("true"), QStringList());
    if (!process.waitForStarted())
        return 0;
    const qint64 pid = process.processId();
    // Waiting for the exit reaps the child, so the returned pid no longer names a running process.
    process.waitForFinished();
    return pid;
}

} // namespace

class EngineDirectoryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void prepareMakesProtectedDirectoryWithRunMarker();
    void prepareReplacesEarlierDirectory();
    void prepareFailsOnUnusableRuntimeFolder();
    void cleanupStale_data();
    void cleanupStale();
    void cleanupLeavesFilesAndLinksAlone();
    void cleanupWithoutRuntimeFolder();

private:
    // Holds the redirected XDG directories; it and everything under it go when the test object is
    // destroyed.
    QTemporaryDir m_root;
};

void EngineDirectoryTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    // Set before anything resolves dataDirectory() or runtimeFolder(), so both land under m_root,
    // which the check below confirms.
    qputenv("XDG_DATA_HOME", m_root.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", m_root.filePath(QStringLiteral("config")).toUtf8());
    QVERIFY(dataDirectory().startsWith(m_root.path()));
}

void EngineDirectoryTest::init()
{
    // Runs before every test and clears both shapes a test can leave: a real folder, or the plain
    // file prepareFailsOnUnusableRuntimeFolder writes in its place.
    QDir runtime(EngineDirectory::runtimeFolder());
    if (QFileInfo(runtime.path()).isDir())
        QVERIFY(runtime.removeRecursively());
    else
        QFile::remove(runtime.path());
}

void EngineDirectoryTest::prepareMakesProtectedDirectoryWithRunMarker()
{
    EngineDirectory directory;
    // A fresh object has no path until prepare succeeds.
    QVERIFY(directory.path().isEmpty());
    QString error;
    QVERIFY2(directory.prepare(&error), qPrintable(error));

    const QFileInfo engine(directory.path());
    QCOMPARE(engine.absolutePath(), EngineDirectory::runtimeFolder());
    // The "engine-" prefix is also what cleanupStale selects on; cleanupLeavesFilesAndLinksAlone
    // shows other-dir being skipped.
    QVERIFY(QRegularExpression(QStringLiteral("^engine-.{6}$")).match(engine.fileName()).hasMatch());
    // Both the shared runtime folder and the per-run directory must be 0700.
    QCOMPARE(QFileInfo(EngineDirectory::runtimeFolder()).permissions() & kEveryone, kOwnerDirectory);
    QCOMPARE(engine.permissions() & kEveryone, kOwnerDirectory);

    QFile file(directory.path() + QStringLiteral("/owner.json"));
    // The marker itself is 0600: owner read and write only.
    QCOMPARE(file.permissions() & kEveryone, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    const qint64 pid = QCoreApplication::applicationPid();
    // Pid plus start stamp together identify this exact process, so a later process that reuses
    // the pid will not match.
    const QJsonObject expected{{"pid", static_cast<double>(pid)}, {"start", processStartStamp(pid)}};
    // Byte-exact comparison with Qt's indented form, including its trailing newline.
    QCOMPARE(content, QJsonDocument(expected).toJson(QJsonDocument::Indented));
    QVERIFY(content.endsWith('\n'));
    // A non-empty stamp shows the marker really records when this process started.
    QVERIFY(!processStartStamp(pid).isEmpty());

    // remove() clears path() and deletes the per-run directory but keeps the runtime folder.
    directory.remove();
    QVERIFY(directory.path().isEmpty());
    QVERIFY(!QFileInfo::exists(engine.filePath()));
    QVERIFY(QFileInfo(EngineDirectory::runtimeFolder()).isDir()); // the runtime folder stays
}

void EngineDirectoryTest::prepareReplacesEarlierDirectory()
{
    QString error;
    QString first;
    {
        // Scoped so the destructor runs before the final existence check.
        EngineDirectory directory;
        QVERIFY(directory.prepare(&error));
        first = directory.path();
        // A file inside makes the first directory non-empty, so replacing it needs a recursive
        // removal.
        QVERIFY(writeFile(first + QStringLiteral("/config.json"), "{}"));
        // A second prepare on the same object makes a new directory and deletes the earlier one.
        QVERIFY(directory.prepare(&error));
        QVERIFY(directory.path() != first);
        QVERIFY(!QFileInfo::exists(first));
        first = directory.path();
    }
    QVERIFY(!QFileInfo::exists(first)); // destruction deletes the directory too
}

void EngineDirectoryTest::prepareFailsOnUnusableRuntimeFolder()
{
    // Creates the runtime folder's parent so a plain file can occupy the runtime folder's own
    // path.
    QVERIFY(QDir().mkpath(dataDirectory()));
    QVERIFY(writeFile(EngineDirectory::runtimeFolder(), "not a folder"));
    EngineDirectory directory;
    QString error;
    // prepare fails with a fixed message and leaves path() empty.
    QVERIFY(!directory.prepare(&error));
    QCOMPARE(error, QStringLiteral("无法创建安全的代理配置目录。"));
    QVERIFY(directory.path().isEmpty());
}

void EngineDirectoryTest::cleanupStale_data()
{
    // An empty owner value means the case writes no owner.json at all.
    QTest::addColumn<QByteArray>("owner"); // empty: no owner.json
    QTest::addColumn<bool>("removed");

    const qint64 self = QCoreApplication::applicationPid();
    const QString selfStamp = processStartStamp(self);
    // Removal needs a parsable marker with both fields, naming a pid that is gone or now carries a
    // different start stamp. A missing, partial, non-JSON or fractional-pid marker keeps the
    // directory, and so does a live owner, even the cleaner's own process.
    QTest::newRow("live owner, even the cleaner itself") << marker({{"pid", double(self)}, {"start", selfStamp}}) << false;
    QTest::newRow("no marker") << QByteArray() << false;
    QTest::newRow("marker without start") << marker({{"pid", double(self)}}) << false;
    QTest::newRow("marker without pid") << marker({{"start", selfStamp}}) << false;
    QTest::newRow("marker not JSON") << QByteArray("pid=1") << false;
    // The start value is irrelevant here because no process with that pid exists.
    QTest::newRow("owner gone") << marker({{"pid", double(deadPid())}, {"start", "1"}}) << true;
    // Same pid but a different start stamp means the pid now belongs to another process, so the
    // recorded owner has ended.
    QTest::newRow("pid reused by a later process") << marker({{"pid", double(self)}, {"start", selfStamp + "0"}}) << true;
    QTest::newRow("pid as fraction") << marker({{"pid", double(self) + 0.5}, {"start", selfStamp}}) << false;
}

void EngineDirectoryTest::cleanupStale()
{
    QFETCH(QByteArray, owner);
    QFETCH(bool, removed);

    // A fixed engine-prefixed name holding a nested folder and a file, so removal has to be
    // recursive.
    const QString engine = EngineDirectory::runtimeFolder() + QStringLiteral("/engine-abc123");
    QVERIFY(QDir().mkpath(engine + QStringLiteral("/nested")));
    QVERIFY(writeFile(engine + QStringLiteral("/config.json"), "{}"));
    if (!owner.isEmpty())
        QVERIFY(writeFile(engine + QStringLiteral("/owner.json"), owner));

    EngineDirectory::cleanupStale();
    // The directory is gone exactly when the row expects removal.
    QCOMPARE(!QFileInfo::exists(engine), removed);
}

void EngineDirectoryTest::cleanupLeavesFilesAndLinksAlone()
{
    const QString runtime = EngineDirectory::runtimeFolder();
    // Lies outside the runtime folder and holds a stale marker; it is reachable only through the
    // engine-link symlink.
    const QString target = m_root.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY(writeFile(target + QStringLiteral("/owner.json"), marker({{"pid", double(deadPid())}, {"start", "1"}})));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(writeFile(runtime + QStringLiteral("/engine-file"), "plain file"));
    // cleanupStale must not follow the link: the target and its marker survive, and the link
    // itself stays.
    QVERIFY(QFile::link(target, runtime + QStringLiteral("/engine-link")));
    const QString stale = runtime + QStringLiteral("/engine-stale");
    QVERIFY(QDir().mkpath(stale));
    QVERIFY(writeFile(stale + QStringLiteral("/owner.json"), marker({{"pid", double(deadPid())}, {"start", "1"}})));
    // Has a stale marker but lacks the engine- prefix, so it is left in place.
    const QString other = runtime + QStringLiteral("/other-dir");
    QVERIFY(QDir().mkpath(other));
    QVERIFY(writeFile(other + QStringLiteral("/owner.json"), marker({{"pid", double(deadPid())}, {"start", "1"}})));

    EngineDirectory::cleanupStale();
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo(runtime + QStringLiteral("/engine-file")).isFile());
    QVERIFY(QFileInfo(runtime + QStringLiteral("/engine-link")).isSymLink());
    QVERIFY(QFileInfo::exists(target + QStringLiteral("/owner.json")));
    QVERIFY(QFileInfo::exists(other));
}

void EngineDirectoryTest::cleanupWithoutRuntimeFolder()
{
    // init has just removed the runtime folder; cleanupStale must cope and must not create it.
    EngineDirectory::cleanupStale();
    QVERIFY(!QFileInfo::exists(EngineDirectory::runtimeFolder()));
}

QTEST_GUILESS_MAIN(EngineDirectoryTest)
#include "tst_enginedirectory.moc"
