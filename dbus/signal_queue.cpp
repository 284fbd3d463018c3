#include "dbus/signal_queue.h"

#include <malloc.h>

#include <cstring>

namespace dbus {

namespace {
// A backlog this deep leaves megabytes of freed signals in the heap once it has drained.
constexpr size_t kTrimAfterBacklog = 1000;
}  // namespace

std::shared_ptr<const SignalRoute> SignalRoutes::get(std::string_view path,
                                                     std::string_view interface,
                                                     std::string_view member) {
    if (last_ && last_->path == path &&
        last_->name.size() == interface.size() + 1 + member.size() &&
        last_->name.compare(0, interface.size(), interface) == 0 &&
        last_->name.compare(interface.size() + 1, std::string::npos, member) == 0) {
        return last_;
    }
    std::string name;
    name.reserve(interface.size() + 1 + member.size());
    name.append(interface).append(1, '.').append(member);
    last_ = std::make_shared<const SignalRoute>(SignalRoute{std::string(path), std::move(name)});
    return last_;
}

Signal::Signal(std::string_view sender, std::shared_ptr<const SignalRoute> route,
               std::string_view signature, char byteOrder, std::string_view body)
    : route_(std::move(route)), byteOrder_(byteOrder) {
    size_t size = sender.size() + signature.size() + body.size();
    data_ = std::make_unique_for_overwrite<char[]>(size == 0 ? 1 : size);
    char* out = data_.get();
    uint32_t end = 0;
    int i = 0;
    for (std::string_view text : {sender, signature, body}) {
        if (!text.empty()) std::memcpy(out + end, text.data(), text.size());
        end += static_cast<uint32_t>(text.size());
        ends_[i++] = end;
    }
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
    // Anything in the backlog means the queue proper is full.
    if (queued_.empty()) return std::nullopt;
    Signal signal = std::move(queued_.front());
    queued_.pop_front();
    // The room just made goes to the oldest waiting signal.
    if (!backlog_.empty()) {
        queued_.push_back(std::move(backlog_.front()));
        backlog_.pop_front();
    }
    if (backlog_.empty() && peak_ >= kTrimAfterBacklog) {
        peak_ = 0;
        backlog_.shrink_to_fit();
        trimDue_.store(true, std::memory_order_relaxed);
    }
    return signal;
}

std::optional<Signal> SignalQueue::take() {
    std::optional<Signal> signal;
    {
        std::unique_lock lock(mutex_);
        if (auto source = source_.lock()) {
            lock.unlock();
            signal = source->takeFrom(*this);
        } else {
            ready_.wait(lock, [&] { return !queued_.empty() || !backlog_.empty() || closed_; });
            signal = popLocked();
        }
    }
    trimIfDue();
    return signal;
}

std::optional<Signal> SignalQueue::tryTake() {
    std::lock_guard lock(mutex_);
    return popLocked();
}

void SignalQueue::trimIfDue() {
    // A plain load first: every take() asks, and almost never is a trim due.
    if (!trimDue_.load(std::memory_order_relaxed) || !trimDue_.exchange(false)) return;
    // The drained backlog's memory goes back to the system, so a storm leaves no lasting
    // footprint. Trimming takes a while: no lock is held, so push() never waits for it.
    ::malloc_trim(0);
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
