// The device's end of a serial line: a pseudo-terminal whose slave side the host opens
// like any serial port.
#pragma once

#include <string>

namespace devsim {

class PtyLine {
public:
    PtyLine();
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string &error() const { return error_; }
    int master() const { return master_; }
    // The name the host opens, e.g. /dev/pts/3.
    const std::string &slave_path() const { return slave_path_; }
    // The line speed the host last programmed on its side, in bit/s (0 when unknown).
    int host_rate() const;

private:
    int master_ = -1;
    int slave_keepalive_ = -1; // keeps the line up while no host has it open
    std::string slave_path_;
    std::string error_;
};

} // namespace devsim
