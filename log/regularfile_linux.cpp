#include "log/regularfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

RegularFileRead readRegularFile(const QString &path, qint64 maxBytes, QByteArray *contents,
                                QString *error)
{
    contents->clear();
    const QByteArray nativePath = QFile::encodeName(path);

    // O_NOFOLLOW refuses a link at the last component; O_NONBLOCK keeps open() of a FIFO
    // from waiting for a writer. Both are checked again through fstat below.
    const Descriptor fd(::open(nativePath.constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int code = errno;
        // ENOTDIR: a file stands where a directory of the path belongs, so nothing can
        // exist at the path itself.
        if (code == ENOENT || code == ENOTDIR)
            return RegularFileRead::Missing;
        *error = code == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                               : QStringLiteral("Cannot open %1: %2").arg(path, systemError(code));
        return RegularFileRead::Refused;
    }

    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        *error = QStringLiteral("Cannot inspect %1: %2").arg(path, systemError(errno));
        return RegularFileRead::Refused;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return RegularFileRead::Refused;
    }
    if (status.st_size > maxBytes) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
        return RegularFileRead::Refused;
    }

    // Read one byte past the limit so that a file growing after fstat is still caught.
    QByteArray buffer(static_cast<int>(maxBytes) + 1, Qt::Uninitialized);
    qint64 total = 0;
    while (total < buffer.size()) {
        const ssize_t got = ::read(fd.get(), buffer.data() + total,
                                   static_cast<size_t>(buffer.size() - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = QStringLiteral("Cannot read %1: %2").arg(path, systemError(errno));
            return RegularFileRead::Refused;
        }
        if (got == 0)
            break;
        total += got;
    }
    if (total > maxBytes) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes);
        return RegularFileRead::Refused;
    }
    buffer.truncate(static_cast<int>(total));
    *contents = buffer;
    return RegularFileRead::Read;
}

bool isAbsentOrRegularFile(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode);
}
