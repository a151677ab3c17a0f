// Shared pieces of the serial tests: the tool's log lines captured in memory, a device
// that just queues packets, and bounded waits.
#pragma once

#include "cli/log.h"
#include "serial_frontend.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace serialtest {

// Collects every message of the tool (all levels) while it lives.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        qzvupg_log_hook_register(&LogCapture::hook);
    }
    ~LogCapture() { qzvupg_log_hook_register(nullptr); }

    static bool contains(const std::string &needle)
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto &l : lines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
    static int count(const std::string &needle)
    {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        for (const auto &l : lines())
            if (l.find(needle) != std::string::npos)
                n++;
        return n;
    }
    static std::string dump()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::string all;
        for (const auto &l : lines())
            all += l + "\n";
        return all;
    }

private:
    static void hook(int, const char *text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(text);
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

// A device that keeps what the host sends and answers with packets queued by the test.
class QueueDevice : public devsim::PacketDevice {
public:
    void host_packet(const std::vector<uint8_t> &packet) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(packet);
    }
    bool device_packet(std::vector<uint8_t> *packet) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return false;
        *packet = queue_.front();
        queue_.pop_front();
        return true;
    }
    void queue(const std::vector<uint8_t> &packet)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(packet);
    }
    std::vector<std::vector<uint8_t>> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<std::vector<uint8_t>> received_;
};

// Polls cond until it holds or limit passes; the result of the last look.
inline bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 0x9e3779b9u * (seed + 1);
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = (uint8_t)x;
    }
    return v;
}

} // namespace serialtest
