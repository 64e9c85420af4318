#include "log/eventlog.h"
#include "log/protectpath.h"
#include "proxy/proxyrecovery.h"
#include "proxy/proxysettingsfixture.h"
#include "proxy/systemproxy.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Narrowing the access of a file this process just created cannot be made to fail on cue
// (the tests may run as root), so this executable brings its own protectPath, which
// refuses one chosen path and narrows every other one.
namespace {
QString g_refusedPath;
}

bool protectPath(const QString &path)
{
    if (path == g_refusedPath)
        return false;
    const QFileInfo info(path);
    return ::chmod(QFile::encodeName(path).constData(), info.isDir() ? 0700 : 0600) == 0;
}

class RecoveryProtectionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void unprotectedFileDoesNotBlockTheNextApply();

private:
    QTemporaryDir m_home;
};

void RecoveryProtectionTest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(isolateProxySettings(m_home.path()));
    QVERIFY(initEventLog(m_home.filePath("logs")));
}

void RecoveryProtectionTest::unprotectedFileDoesNotBlockTheNextApply()
{
    QJsonObject original;
    QVERIFY(readSystemProxy(&original));
    const QString path = m_home.filePath("private/proxy-recovery.json");
    ProxyRecovery recovery(path);

    g_refusedPath = path;
    QString error;
    QVERIFY(!recovery.applySystemProxy(43210, &error));
    QCOMPARE(error, QStringLiteral("Cannot protect proxy recovery file"));
    QVERIFY(!recovery.isOwned());
    QVERIFY(!QFileInfo::exists(path));
    QJsonObject current;
    QVERIFY(readSystemProxy(&current));
    QCOMPARE(current, original);

    g_refusedPath.clear();
    QVERIFY2(recovery.applySystemProxy(43210, &error), qPrintable(error));
    QVERIFY(recovery.releaseSystemProxy(&error));
    QVERIFY(readSystemProxy(&current));
    QCOMPARE(current, original);
}

QTEST_GUILESS_MAIN(RecoveryProtectionTest)
#include "tst_recoveryprotection.moc"
