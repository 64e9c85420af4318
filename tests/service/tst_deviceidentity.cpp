/*
 * Checks the device identity hashed from a machine id. The hashing function is fed fixed ids. The
 * whole-machine call is compared with the hash of this machine's own id, both in this process and
 * in a child copy of the test binary. The child run goes through main, which prints the identity
 * and exits before any test starts. A further test builds a temporary tree file by file and checks
 * programFilesMissing against it.
 */
#include "service/deviceidentity.h"

#include "support/testenvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Matches upper-case hex only and is anchored at both ends, so a lower-case or padded identity
// fails; the pattern is built once, on first use.
const QRegularExpression &uuidShape()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    return pattern;
}

QByteArray machineId()
{
    // The first readable file whose trimmed content is not empty wins; with neither, the empty
    // result makes the stable-identity test skip.
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray id = file.readAll().trimmed();
            if (!id.isEmpty())
                return id;
        }
    }
    return QByteArray();
}

// Creates the parent directories and an empty file; QVERIFY here returns from this helper only, so
// a failed open is recorded while the calling test goes on.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class DeviceIdentityTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        isolateUserDirectories(m_home.path());
    }
    void identityIsAKeyedHashShapedLikeAUuid();
    void identityIsStableAcrossProcesses();
    void programFilesCheck();

private:
    QTemporaryDir m_home;
};

void DeviceIdentityTest::identityIsAKeyedHashShapedLikeAUuid()
{
    const QByteArray id = "4c4c4544004e3910805ab4c04f4e4d32";
    // The id with a trailing newline must hash like the bare id compared next, and an id that
    // differs only in its last digit must not.
    const QString identity = deviceIdentityFromMachineId(id + '\n');
    QVERIFY2(uuidShape().match(identity).hasMatch(), qPrintable(identity));
    QCOMPARE(deviceIdentityFromMachineId(id), identity);
    QVERIFY(deviceIdentityFromMachineId("4c4c4544004e3910805ab4c04f4e4d33") != identity);

    // Nothing of the raw identifier shows, not even with the dashes taken out.
    const QString compact = identity.toLower().remove(QLatin1Char('-'));
    QVERIFY(!compact.contains(QString::fromLatin1(id.left(8))));
    QVERIFY(!compact.contains(QString::fromLatin1(id.right(8))));

    // Input that trims to nothing gives an empty string rather than a hash.
    QCOMPARE(deviceIdentityFromMachineId(" \n"), QString());
}

void DeviceIdentityTest::identityIsStableAcrossProcesses()
{
    const QByteArray id = machineId();
    if (id.isEmpty())
        QSKIP("this machine has no machine id");
    const QString identity = deviceIdentity();
    // The process-wide call must agree with hashing the id read here, and must not contain that id
    // in either case.
    QCOMPARE(identity, deviceIdentityFromMachineId(id));
    QVERIFY(!identity.contains(QString::fromLatin1(id), Qt::CaseInsensitive));

    // Runs this same binary again with PRINT_DEVICE_IDENTITY set, so main prints the identity
    // instead of running tests; waits up to 30 seconds and compares the printed line.
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PRINT_DEVICE_IDENTITY"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start();
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(QString::fromLatin1(child.readAllStandardOutput().trimmed()), identity);
}

void DeviceIdentityTest::programFilesCheck()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString root = directory.path();
    // An empty root counts as missing; only core/sing-box and core/version.json both present as
    // files make the check pass.
    QVERIFY(programFilesMissing(root));

    touch(root + QStringLiteral("/core/sing-box"));
    QVERIFY(programFilesMissing(root)); // the checksum file alone is missing

    QDir().mkpath(root + QStringLiteral("/core/version.json"));
    QVERIFY(programFilesMissing(root)); // a directory of that name does not count

    QDir(root + QStringLiteral("/core/version.json")).removeRecursively();
    touch(root + QStringLiteral("/core/version.json"));
    QVERIFY(!programFilesMissing(root));
}

int main(int argc, char **argv)
{
    // The child run of identityIsStableAcrossProcesses.
    if (qEnvironmentVariableIsSet("PRINT_DEVICE_IDENTITY")) {
        QCoreApplication application(argc, argv);
        QTextStream(stdout) << deviceIdentity() << '\n';
        return 0;
    }
    QCoreApplication application(argc, argv);
    DeviceIdentityTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_deviceidentity.moc"
