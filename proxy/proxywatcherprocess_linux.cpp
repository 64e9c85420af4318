#include "proxy/proxywatcherprocess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup
{
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup()
    {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

bool prepare(SpawnSetup &setup)
{
    // A session of its own: no controlling terminal, and a group that a Ctrl-C or a
    // hang-up of the client's terminal does not reach. Signal handling starts afresh:
    // the client may block or ignore signals the watcher relies on.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (posix_spawnattr_setflags(&setup.attributes, flags) != 0
        || posix_spawnattr_setsigmask(&setup.attributes, &none) != 0
        || posix_spawnattr_setsigdefault(&setup.attributes, &all) != 0)
        return false;

    // Nothing of the client's: not its terminal, not its descriptors (a lock file, the
    // single-instance socket, a listener) that would outlive it in the watcher, not its
    // working directory.
    return posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0) == 0
        && posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0) == 0
        && posix_spawn_file_actions_adddup2(&setup.actions, 1, 2) == 0
        && posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3) == 0
        && posix_spawn_file_actions_addchdir_np(&setup.actions, "/") == 0;
}

// True when the child `pid` ended within `timeoutMs`.
bool waitForEnd(pid_t pid, int timeoutMs)
{
    const long descriptor = ::syscall(SYS_pidfd_open, pid, 0);
    if (descriptor >= 0) {
        pollfd entry{int(descriptor), POLLIN, 0};
        int ready;
        do
            ready = ::poll(&entry, 1, timeoutMs);
        while (ready < 0 && errno == EINTR);
        ::close(int(descriptor));
        return ready > 0;
    }
    // Without pid descriptors: look every few milliseconds.
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return true;
        ::usleep(5000);
    }
    return false;
}

} // namespace

qint64 ProxyWatcherProcess::spawn(const QString &program, const QStringList &arguments, QString *error)
{
    SpawnSetup setup;
    if (!prepare(setup)) {
        if (error)
            *error = QStringLiteral("cannot prepare the watcher process");
        return 0;
    }
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> encoded{path};
    for (const QString &argument : arguments)
        encoded.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, path.constData(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (result != 0) {
        if (error)
            *error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(result)));
        return 0;
    }
    return pid;
}

bool ProxyWatcherProcess::terminate(qint64 pid, int graceMs)
{
    const pid_t child = pid_t(pid);
    // The child is never reaped before this, so its pid cannot name another process.
    ::kill(child, SIGTERM);
    const bool ended = waitForEnd(child, graceMs);
    if (!ended)
        ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ended;
}
