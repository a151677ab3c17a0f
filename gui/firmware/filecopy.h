#pragma once

class QFile;

// Copying between open files without a round trip through our memory where the system
// offers one (copy_file_range on Linux), with plain reads and writes elsewhere.
namespace FileCopy {

// Appends the rest of source to target. Both are open; target unbuffered.
bool append(QFile& source, QFile& target);

} // namespace FileCopy
