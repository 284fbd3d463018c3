#include "dbus/signal_queue.h"

#include "dbus/bus_names.h"

namespace dbus {

std::optional<NameOwnerChange> nameOwnerChangeOf(const Message& signal) {
    if (signal.type != MessageType::Signal || signal.sender != bus::kName ||
        signal.interface != bus::kName || signal.member != "NameOwnerChanged" ||
        signal.signature != "sss")
        return std::nullopt;
    BodyReader args = signal.reader();
    NameOwnerChange change;
    change.name = args.readString();
    change.oldOwner = args.readString();
    change.newOwner = args.readString();
    return change;
}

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
