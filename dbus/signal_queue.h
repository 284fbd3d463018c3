#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dbus {

// Where a signal was emitted and what it is: its object path, and interface "." member.
struct SignalRoute {
    std::string path;
    std::string name;
};

// Hands out routes so that consecutive signals with the same path and name share one: a storm
// from one player then keeps those texts once, not once per queued signal.
class SignalRoutes {
  public:
    std::shared_ptr<const SignalRoute> get(std::string_view path, std::string_view interface,
                                           std::string_view member);

  private:
    std::shared_ptr<const SignalRoute> last_;
};

// One received signal as the queue holds it: who sent it, where, what, and its body still in
// wire form (nobody is made to pay for decoding a signal they do not read), or no body where
// nobody reads it (the connection keeps only the bus daemon's). Its own texts share
// one allocation, since a storm can queue many thousands of signals.
class Signal {
  public:
    Signal() = default;
    Signal(std::string_view sender, std::shared_ptr<const SignalRoute> route,
           std::string_view signature, char byteOrder, std::string_view body);

    std::string_view sender() const { return part(0); }  // empty when the message names none
    std::string_view path() const { return route_ ? route_->path : std::string_view(); }
    std::string_view name() const { return route_ ? route_->name : std::string_view(); }
    std::string_view signature() const { return part(1); }
    std::string_view body() const { return part(2); }
    char byteOrder() const { return byteOrder_; }

  private:
    std::string_view part(int i) const {
        uint32_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(data_.get() + begin, ends_[i] - begin);
    }

    // Exactly as long as the texts (a string would add its own size fields and slack): a queued
    // signal is a few dozen bytes plus its body.
    std::shared_ptr<const SignalRoute> route_;
    std::unique_ptr<char[]> data_;
    uint32_t ends_[3] = {0, 0, 0};
    char byteOrder_ = 'l';
};

class SignalQueue;

// Whoever fills a queue from a socket: a consumer that waits on the queue reads the socket itself
// while it waits, instead of being woken by another thread for every signal.
class SignalSource {
  public:
    virtual ~SignalSource() = default;
    virtual std::optional<Signal> takeFrom(SignalQueue& queue) = 0;
};

// A first-in, first-out queue of signals between the connection's reader and one consumer.
// It has room for `capacity` signals; what arrives while it is full waits, in arrival order, in
// a backlog that moves up as room appears. So push() never blocks the reader and no signal is
// lost, without a thread per waiting signal.
class SignalQueue {
  public:
    explicit SignalQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Called by the reader; never waits. Ignored once the queue is closed.
    void push(Signal signal);
    // Blocks until a signal can be taken (returned) or the queue is closed and empty (nullopt).
    std::optional<Signal> take();
    // Takes a signal if one is there, without waiting. Safe under the caller's own locks: it
    // leaves the memory trim after a deep backlog to take(), which does it holding no lock.
    std::optional<Signal> tryTake();
    // Lets take() read through `source` while it waits.
    void attach(std::weak_ptr<SignalSource> source);
    // After close(), what is queued can still be taken; then take() returns nullopt.
    void close();

    size_t size() const;     // in the queue proper, at most its capacity
    size_t backlog() const;  // waiting for room
    bool closed() const;

  private:
    std::optional<Signal> popLocked();
    // Gives a drained deep backlog's memory back; called by take() with no lock held.
    void trimIfDue();

    const size_t capacity_;
    std::weak_ptr<SignalSource> source_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Signal> queued_;
    std::deque<Signal> backlog_;
    size_t peak_ = 0;                   // deepest backlog since it was last empty
    std::atomic<bool> trimDue_{false};  // set under mutex_, taken by trimIfDue() without it
    bool closed_ = false;
};

}  // namespace dbus
