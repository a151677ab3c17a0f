// Timed actions of a simulated device (answers that come late, leaving the bus, coming
// back), run one at a time on a worker thread of their own, started on first use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace devsim {

class ActionQueue {
public:
    using Clock = std::chrono::steady_clock;

    ActionQueue() = default;
    ~ActionQueue() { stop(); }
    ActionQueue(const ActionQueue &) = delete;
    ActionQueue &operator=(const ActionQueue &) = delete;

    // Runs action at due (at once if due has passed); actions due at the same time keep
    // their order.
    void at(Clock::time_point due, std::function<void()> action);
    void after_ms(unsigned ms, std::function<void()> action);
    // Drops the pending actions and waits for a running one to end. Not from an action.
    void clear();
    // The same, and takes no more actions.
    void stop();

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> actions_;
    bool running_action_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace devsim
