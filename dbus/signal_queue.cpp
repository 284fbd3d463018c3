#include "dbus/signal_queue.h"

namespace dbus {

void SignalQueue::push(Signal signal) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // A name's change of owner is news of its own; only signals that say nothing but their
        // rule are alike.
        if (!runs_.empty() && !signal.ownerChange() && !runs_.back().signal.ownerChange() &&
            runs_.back().signal.rule() == signal.rule()) {
            ++runs_.back().count;
        } else {
            runs_.push_back(Run{std::move(signal), 1});
        }
        ++size_;
    }
    ready_.notify_one();
}

std::optional<Signal> SignalQueue::tryTake() {
    std::lock_guard lock(mutex_);
    if (runs_.empty()) return std::nullopt;
    --size_;
    Run& front = runs_.front();
    if (--front.count > 0) return front.signal;
    Signal signal = std::move(front.signal);
    runs_.pop_front();
    return signal;
}

std::optional<Signal> SignalQueue::take() {
    std::unique_lock lock(mutex_);
    if (auto source = source_.lock()) {
        lock.unlock();
        return source->takeFrom(*this);
    }
    ready_.wait(lock, [&] { return !runs_.empty() || closed_; });
    lock.unlock();
    return tryTake();
}

SignalQueue::OwnerNews SignalQueue::ownerNewsOf(std::string_view name) const {
    std::lock_guard lock(mutex_);
    OwnerNews news = OwnerNews::None;
    for (const Run& run : runs_) {
        const auto& change = run.signal.ownerChange();
        if (change && change->name == name)
            news = change->newOwner.empty() ? OwnerNews::Lost : OwnerNews::NewOwner;
    }
    return news;
}

void SignalQueue::attach(std::weak_ptr<SignalSource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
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
    return size_;
}

size_t SignalQueue::entries() const {
    std::lock_guard lock(mutex_);
    return runs_.size();
}

bool SignalQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace dbus
