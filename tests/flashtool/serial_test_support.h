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
    void host_packet(const devsim::Bytes &packet) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(packet);
    }
    bool device_packet(devsim::InPacket *packet) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return false;
        packet->data = queue_.front();
        packet->fails = false;
        packet->delay_ms = 0;
        queue_.pop_front();
        return true;
    }
    bool left_link(devsim::LinkDrop *) override { return false; }
    void back_on_link() override {}
    int take_rate_request() override { return 0; }
    void new_host_session() override {}

    void queue(const devsim::Bytes &packet)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(packet);
    }
    std::vector<devsim::Bytes> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::deque<devsim::Bytes> queue_;
    std::vector<devsim::Bytes> received_;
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
