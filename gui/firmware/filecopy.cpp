#include "firmware/filecopy.h"

#include <QByteArray>
#include <QFile>

#ifdef __linux__
#include <cerrno>
#include <unistd.h>
#endif

namespace FileCopy {

namespace {

bool appendThroughMemory(QFile& source, QFile& target)
{
    QByteArray block(1048576, Qt::Uninitialized);
    for (;;) {
        const qint64 count = source.read(block.data(), block.size());
        if (count == 0)
            return true;
        if (count < 0 || !writeAll(target, block.constData(), count))
            return false;
    }
}

} // namespace

bool writeAll(QFile& file, const char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 written = file.write(data + done, size - done);
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

bool append(QFile& source, QFile& target)
{
#ifdef __linux__
    // Both descriptors' offsets move with the copy, as reads and writes would move them.
    for (;;) {
        const ssize_t copied = ::copy_file_range(source.handle(), nullptr, target.handle(), nullptr, 1 << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        // Not between these files (another file system, an old kernel): copy it ourselves.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            break;
        return false;
    }
#endif
    return appendThroughMemory(source, target);
}

} // namespace FileCopy
