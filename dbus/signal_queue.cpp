/*
 * Merges alike signals into counted runs between a connection's reader and its consumer. push()
 * raises the count of a waiting run or adds a run to the ring; tryTake() lowers the front run's
 * count and drops the run at zero. owners_ finds a name's run by sequence number, which stays
 * right when the ring grows or its head moves. The ring helpers count on their caller to hold the
 * mutex.
 */
#include "dbus/signal_queue.h"

#include <algorithm>
#include <cassert>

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
        if (const auto& change = signal.ownerChange()) {
            // A name's changes: its first that waits is counted again, with the latest news.
            if (auto known = owners_.find(change->name); known != owners_.end()) {
                // The merged change keeps the first one's place: a name gained, another signal,
                // then the name lost gives two takes of the loss before the other signal.
                Run& named = run(known->second);
                assert(named.signal.ownerChange() &&
                       named.signal.ownerChange()->name == change->name);
                named.signal = std::move(signal);
                ++named.count;
            } else {
                // Must come before pushBack(): `change` points into the signal that is moved
                // there, and runs_ must not count the new run yet. With frontSeq_ 5 and 3 runs
                // waiting (5 to 7), the new one gets 8.
                owners_.emplace(change->name, frontSeq_ + runs_);
                pushBack(Run{std::move(signal), 1});
            }
        } else if (runs_ > 0 && !back().signal.ownerChange() &&
                   back().signal.rule() == signal.rule()) {
            ++back().count;
        } else {
            pushBack(Run{std::move(signal), 1});
        }
        ++size_;
        assert(size_ >= runs_ && owners_.size() <= runs_);
    }
    ready_.notify_one();
}

std::optional<Signal> SignalQueue::tryTake() {
    std::lock_guard lock(mutex_);
    if (runs_ == 0) return std::nullopt;
    assert(size_ >= runs_);
    --size_;
    Run& run = front();
    assert(run.count >= 1);
    if (--run.count > 0) return run.signal;
    // Done before the move below, which may empty the name; the next change of this name starts a
    // new run.
    if (const auto& change = run.signal.ownerChange()) owners_.erase(change->name);
    Signal signal = std::move(run.signal);
    popFront();
    return signal;
}

SignalQueue::Run& SignalQueue::run(uint64_t seq) {
    assert(seq >= frontSeq_ && seq - frontSeq_ < runs_);
    // With head_ 3, frontSeq_ 10 and 4 slots, seq 12 lies in slot (3 + 2) % 4 = 1.
    return *ring_[(head_ + (seq - frontSeq_)) % ring_.size()];
}

const SignalQueue::Run& SignalQueue::run(uint64_t seq) const {
    assert(seq >= frontSeq_ && seq - frontSeq_ < runs_);
    return *ring_[(head_ + (seq - frontSeq_)) % ring_.size()];
}

void SignalQueue::pushBack(Run run) {
    // Holds for a ring without slots too, so the modulo below never divides by zero.
    if (runs_ == ring_.size()) {
        // Full: twice the room, the runs in order from its start.
        std::vector<std::optional<Run>> more(std::max<size_t>(4, 2 * ring_.size()));
        for (size_t i = 0; i < runs_; ++i) more[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_ = std::move(more);
        head_ = 0;
    }
    ring_[(head_ + runs_) % ring_.size()].emplace(std::move(run));
    ++runs_;
}

void SignalQueue::popFront() {
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    ++frontSeq_;
    if (--runs_ > 0) return;
    head_ = 0;
    if (ring_.size() > kKeptRuns) ring_ = {};
}

std::optional<Signal> SignalQueue::take() {
    std::unique_lock lock(mutex_);
    if (auto source = source_.lock()) {
        // push() and tryTake() lock mutex_ themselves, so it cannot stay held while the source
        // fills this queue.
        lock.unlock();
        return source->takeFrom(*this);
    }
    ready_.wait(lock, [&] { return runs_ > 0 || closed_; });
    lock.unlock();
    return tryTake();
}

SignalQueue::OwnerNews SignalQueue::ownerNewsOf(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto known = owners_.find(name);
    if (known == owners_.end()) return OwnerNews::None;
    return run(known->second).signal.ownerChange()->newOwner.empty() ? OwnerNews::Lost
                                                                     : OwnerNews::NewOwner;
}

void SignalQueue::attach(std::weak_ptr<SignalSource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

void SignalQueue::close() {
    {
        // Set under the mutex, so a take() that just found closed_ false is already waiting when
        // the notice comes.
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
    return runs_;
}

bool SignalQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace dbus
