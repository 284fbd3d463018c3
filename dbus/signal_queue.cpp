#include "dbus/signal_queue.h"

#include <malloc.h>

namespace dbus {

namespace {
// A backlog this deep leaves megabytes of freed signals in the heap once it has drained.
constexpr size_t kTrimAfterBacklog = 1000;
}  // namespace

Signal::Signal(std::string_view sender, std::string_view path, std::string_view interface,
               std::string_view member, std::string_view signature, char byteOrder,
               std::string_view body)
    : byteOrder_(byteOrder) {
    data_.reserve(sender.size() + path.size() + interface.size() + 1 + member.size() +
                  signature.size() + body.size());
    data_.append(sender);
    ends_[0] = static_cast<uint32_t>(data_.size());
    data_.append(path);
    ends_[1] = static_cast<uint32_t>(data_.size());
    data_.append(interface).append(1, '.').append(member);
    ends_[2] = static_cast<uint32_t>(data_.size());
    data_.append(signature);
    ends_[3] = static_cast<uint32_t>(data_.size());
    data_.append(body);
    ends_[4] = static_cast<uint32_t>(data_.size());
}

void SignalQueue::push(Signal signal) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Arrival order is kept: once anything waits in the backlog, newcomers queue behind it.
        if (queued_.size() < capacity_ && backlog_.empty()) {
            queued_.push_back(std::move(signal));
        } else {
            backlog_.push_back(std::move(signal));
            if (backlog_.size() > peak_) peak_ = backlog_.size();
        }
    }
    ready_.notify_one();
}

std::optional<Signal> SignalQueue::popLocked() {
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
    if (backlog_.empty() && peak_ >= kTrimAfterBacklog) {
        // Give the drained backlog's memory back, so a storm leaves no lasting footprint.
        peak_ = 0;
        backlog_.shrink_to_fit();
        ::malloc_trim(0);
    }
    return signal;
}

std::optional<Signal> SignalQueue::take() {
    std::unique_lock lock(mutex_);
    if (auto source = source_.lock()) {
        lock.unlock();
        return source->takeFrom(*this);
    }
    ready_.wait(lock, [&] { return !queued_.empty() || !backlog_.empty() || closed_; });
    return popLocked();
}

std::optional<Signal> SignalQueue::tryTake() {
    std::lock_guard lock(mutex_);
    return popLocked();
}

bool SignalQueue::ready() const {
    std::lock_guard lock(mutex_);
    return !queued_.empty() || !backlog_.empty() || closed_;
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
