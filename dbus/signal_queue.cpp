#include "dbus/signal_queue.h"

namespace dbus {

void SignalQueue::push(Signal signal) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Arrival order is kept: once anything waits in the backlog, newcomers queue behind it.
        if (queued_.size() < capacity_ && backlog_.empty()) {
            queued_.push_back(std::move(signal));
        } else {
            backlog_.push_back(std::move(signal));
        }
    }
    ready_.notify_one();
}

std::optional<Signal> SignalQueue::take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queued_.empty() || !backlog_.empty() || closed_; });
    if (queued_.empty() && backlog_.empty()) return std::nullopt;
    if (queued_.empty()) {
        queued_.push_back(std::move(backlog_.front()));
        backlog_.pop_front();
    }
    Signal signal = std::move(queued_.front());
    queued_.pop_front();
    // The room just made goes to the oldest waiting signal.
    if (!backlog_.empty()) {
        queued_.push_back(std::move(backlog_.front()));
        backlog_.pop_front();
    }
    return signal;
}

void SignalQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

size_t SignalQueue::size() const {
    std::lock_guard lock(mutex_);
    return queued_.size();
}

size_t SignalQueue::backlog() const {
    std::lock_guard lock(mutex_);
    return backlog_.size();
}

bool SignalQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace dbus
