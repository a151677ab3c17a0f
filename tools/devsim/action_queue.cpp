/*
 * Runs timed callbacks on one worker thread, started by the first accepted action. at puts each
 * action into a time-ordered multimap under mu_; run sleeps on cv_ until the earliest is due,
 * takes it out and calls it with the lock released. clear and stop empty the map, and stop also
 * joins the worker. running_action_ lets clear wait for an action already taken out of the map.
 */
#include "action_queue.h"

namespace devsim {

void ActionQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        actions_.clear();
    }
    cv_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void ActionQueue::at(Clock::time_point due, std::function<void()> action)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_)
            return;
        actions_.emplace(due, std::move(action));
        if (!worker_.joinable())
            worker_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
}

void ActionQueue::after_ms(unsigned ms, std::function<void()> action)
{
    at(Clock::now() + std::chrono::milliseconds(ms), std::move(action));
}

void ActionQueue::clear()
{
    std::unique_lock<std::mutex> lock(mu_);
    actions_.clear();
    // Wakes from run's notify after each action; called from inside an action it would wait
    // forever, since running_action_ stays true.
    cv_.wait(lock, [this] { return !running_action_; });
    actions_.clear(); // what the running one added
}

void ActionQueue::run()
{
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        if (actions_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto due = actions_.begin()->first;
        if (Clock::now() < due) {
            cv_.wait_until(lock, due);
            continue;
        }
        std::function<void()> action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        running_action_ = true;
        // Unlocked while the action runs, so the action may queue more with at or after_ms without
        // deadlocking.
        lock.unlock();
        action();
        lock.lock();
        running_action_ = false;
        cv_.notify_all();
    }
}

} // namespace devsim
