/*
 * Tests processStartStamp on Linux against a live process, a renamed one, a zombie and invalid
 * pids. Child forks a process that sets its name and death signal, then blocks in pause; the
 * parent waits on a pipe until that setup is done, so each stamp is read from a settled process.
 * processState reads the state letter from /proc/<pid>/stat so the zombie test can wait until the
 * kernel reports Z. A stamp is expected to start with the boot id and end with the start time
 * field of that stat line.
 */
#include "proxy/processstamp.h"

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A forked child that optionally renames itself, then waits for a signal. Killed and
// reaped when the test leaves, whatever happened.
class Child
{
public:
    explicit Child(const char *name = nullptr)
    {
        // If the pipe or the fork fails, m_pid stays negative and the tests fail on their pid() >
        // 0 checks.
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            // PR_SET_NAME keeps at most 15 bytes; the name used in the tests is shorter, so it
            // appears whole in the stat line.
            if (name)
                ::prctl(PR_SET_NAME, name);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    ~Child()
    {
        // Kills and reaps unless reap() already ran, so a pid that was already reaped is never
        // waited on or signalled again.
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return m_pid; }
    // Kills without reaping, which leaves a zombie for the test to look at.
    void kill() { ::kill(m_pid, SIGKILL); }
    void reap()
    {
        ::waitpid(m_pid, nullptr, 0);
        m_reaped = true;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

QString processState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray text = stat.readAll();
    // The command name in parentheses may itself hold ")", so the last one ends it; +2 skips ") "
    // to the state letter, as in "12 (a) b) Z ...", which gives "Z".
    return QString::fromLatin1(text.mid(text.lastIndexOf(')') + 2, 1));
}

} // namespace

class ProcessStampTest : public QObject
{
    Q_OBJECT

private slots:
    void liveProcessHasAStableStampOfItsOwn();
    void commandNameWithParenthesesAndSpaces();
    void goneZombieAndInvalidProcessesHaveNone();
};

void ProcessStampTest::liveProcessHasAStableStampOfItsOwn()
{
    const QString own = processStartStamp(QCoreApplication::applicationPid());
    QVERIFY(!own.isEmpty());
    // Reading the same pid twice gives the same stamp.
    QCOMPARE(processStartStamp(QCoreApplication::applicationPid()), own);

    QFile bootId(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    QVERIFY(bootId.open(QIODevice::ReadOnly));
    // The stamp begins with the boot id, so stamps from different boots differ.
    QVERIFY(own.startsWith(QString::fromLatin1(bootId.readAll().trimmed())));

    // A later process run gets a later start time.
    QTest::qWait(20);
    Child child;
    QVERIFY(child.pid() > 0);
    const QString childStamp = processStartStamp(child.pid());
    QVERIFY(!childStamp.isEmpty());
    QVERIFY(childStamp != own);
}

// The command name may hold ") (" and spaces; the start time must still come from
// field 22.
void ProcessStampTest::commandNameWithParenthesesAndSpaces()
{
    // The name copies the shape of the fields after it, so a parser that stops at the first ")"
    // would read the wrong fields.
    const char name[] = "x) S 1 (y z";
    Child renamed(name);
    QVERIFY(renamed.pid() > 0);

    QFile stat(QStringLiteral("/proc/%1/stat").arg(renamed.pid()));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    const QByteArray text = stat.readAll();
    const QByteArray prefix = QByteArray::number(renamed.pid()) + " (" + name + ") ";
    QVERIFY(text.startsWith(prefix));
    // After the prefix the first field is field 3, the state, so index 19 is field 22, the start
    // time.
    const QByteArray startTime = text.mid(prefix.size()).split(' ').at(19);

    // The part after the last "-" of the stamp is the start time.
    QCOMPARE(processStartStamp(renamed.pid()).section('-', -1), QString::fromLatin1(startTime));
}

void ProcessStampTest::goneZombieAndInvalidProcessesHaveNone()
{
    Child child;
    QVERIFY(child.pid() > 0);
    QVERIFY(!processStartStamp(child.pid()).isEmpty());

    child.kill();
    // The child has been killed but not reaped, so it stays a zombie until reap().
    QTRY_COMPARE(processState(child.pid()), QStringLiteral("Z"));
    QCOMPARE(processStartStamp(child.pid()), QString());

    child.reap();
    // Once reaped, the /proc entry is gone and the stamp stays empty; pids 0 and -1 give none
    // either.
    QCOMPARE(processStartStamp(child.pid()), QString());
    QCOMPARE(processStartStamp(0), QString());
    QCOMPARE(processStartStamp(-1), QString());
}

QTEST_GUILESS_MAIN(ProcessStampTest)
#include "tst_processstamp.moc"
