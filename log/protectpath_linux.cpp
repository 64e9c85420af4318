#include "log/protectpath.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A missing ACL, or a file system without ACLs, already means "nothing extra granted".
bool removeAcl(int fd, const char *attribute)
{
    if (::fremovexattr(fd, attribute) == 0)
        return true;
    return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

} // namespace

bool protectPath(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(QDir::fromNativeSeparators(path));

    struct stat linkInfo {};
    if (::lstat(native.constData(), &linkInfo) != 0 || S_ISLNK(linkInfo.st_mode))
        return false;
    const bool directory = S_ISDIR(linkInfo.st_mode);

    // O_NOFOLLOW closes the window in which the path could be swapped for a link;
    // O_NONBLOCK keeps a FIFO from stalling the open.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    FileDescriptor fd(::open(native.constData(), flags));
    if (fd.get() < 0)
        return false;

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || info.st_ino != linkInfo.st_ino || info.st_dev != linkInfo.st_dev)
        return false;
    if (info.st_uid != ::geteuid())
        return false;

    // A default ACL on a directory would be inherited by every file created in it and
    // override the umask, so both ACL kinds go before the mode is narrowed.
    if (!removeAcl(fd.get(), "system.posix_acl_access"))
        return false;
    if (directory && !removeAcl(fd.get(), "system.posix_acl_default"))
        return false;
    return ::fchmod(fd.get(), directory ? 0700 : 0600) == 0;
}
