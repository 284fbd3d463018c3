#include "dbus/signal_queue.h"

#include <cstddef>

namespace dbus {

namespace {

// Runs whose room an empty queue keeps: a few hundred bytes, a backlog's more is given back.
constexpr size_t kKeptRuns = 16;

}  // namespace

void SignalQueue::push(Signal signal) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // A name's change of owner is news of its own; only signals that say nothing but their
        // rule are alike.
        if (head_ < runs_.size() && !signal.ownerChange() && !runs_.back().signal.ownerChange() &&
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
    if (head_ == runs_.size()) return std::nullopt;
    --size_;
    Run& front = runs_[head_];
    if (--front.count > 0) return front.signal;
    Signal signal = std::move(front.signal);
    ++head_;
    if (head_ == runs_.size()) {
        runs_.clear();
        head_ = 0;
        if (runs_.capacity() > kKeptRuns) runs_.shrink_to_fit();
    } else if (head_ >= kKeptRuns && 2 * head_ >= runs_.size()) {
        // Taken runs are dropped in bulk, so that each costs a move at most once.
        runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return signal;
}

std::optional<Signal> SignalQueue::take() {
    std::unique_lock lock(mutex_);
    if (auto source = source_.lock()) {
        lock.unlock();
        return source->takeFrom(*this);
    }
    ready_.wait(lock, [&] { return head_ < runs_.size() || closed_; });
    lock.unlock();
    return tryTake();
}

SignalQueue::OwnerNews SignalQueue::ownerNewsOf(std::string_view name) const {
    std::lock_guard lock(mutex_);
    OwnerNews news = OwnerNews::None;
    for (size_t i = head_; i < runs_.size(); ++i) {
        const auto& change = runs_[i].signal.ownerChange();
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
    return runs_.size() - head_;
}

bool SignalQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace dbus
