#pragma once

#include <QtGlobal>

class QFile;

// Copying between open files without a round trip through our memory where the system
// offers one (copy_file_range on Linux), with plain reads and writes elsewhere.
namespace FileCopy {

// Appends the rest of source to target. Both are open; target unbuffered.
bool append(QFile& source, QFile& target);

// Writes all of data. The system may take part of it and only say why not the rest when
// asked again (a disk that fills up): so it is asked again, and a failure leaves the
// system's reason in the file's errorString.
bool writeAll(QFile& file, const char* data, qint64 size);

} // namespace FileCopy
