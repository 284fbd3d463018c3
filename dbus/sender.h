#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "dbus/outgoing_queue.h"
#include "dbus/transport.h"

namespace dbus {

// The writing side of a connection's socket: the serials, the outgoing queue and the lock that
// guards them. It never waits. A message goes at once, written without waiting, when nothing
// waits before it and the socket takes it whole; what is left waits in the queue, calls and
// answers alike, for whoever holds the socket to finish (flush()) as room comes. So a thread that
// reads never waits for room, an answer to a peer is not lost to a full socket, and a call's bytes
// go on while its caller waits for the reply. Its lock's place among the connection's is told in
// connection.h.
class Sender {
  public:
    explicit Sender(Transport& transport) : transport_(transport) {}

    struct Sent {
        uint32_t serial;
        uint64_t seq;  // its place in the outgoing stream (OutgoingQueue::gone())
    };
    // Sends a message with the next serial: encode(serial) gives its bytes (a string or a view
    // that lives until the call returns). registered(serial) runs first, before any of its bytes
    // can leave, and may throw to send nothing. An answer beyond the queue's bound is dropped.
    // *moved: more messages have gone than before, for those who wait for theirs. Throws
    // dbus::Error on a socket error.
    template <class Encode, class Registered>
    Sent send(OutgoingQueue::Kind kind, const Encode& encode, const Registered& registered,
              bool* moved) {
        Lock lock(*this);
        Sent sent{takeSerial(), 0};
        registered(sent.serial);
        decltype(auto) bytes = encode(sent.serial);
        sent.seq = queue_.take();
        // Only messages that waited can have waiters: one that goes at once has none yet.
        bool waited = !queue_.empty();
        sendOrQueue(sent.seq, kind, bytes);
        *moved = published() && waited;
        return sent;
    }
    // Writes what the socket takes now of what waits. True when more messages have gone.
    bool flush();
    // Message `seq` never goes if none of it has gone; begun, it is finished, so that the stream
    // stays whole. True when more messages have gone.
    bool withdraw(uint64_t seq);

    // For those who look without the lock: whether anything waits (whoever holds the socket then
    // polls for room too), and up to which message all have gone.
    bool waiting() const { return waiting_.load(std::memory_order_acquire); }
    uint64_t gone() const { return gone_.load(std::memory_order_acquire); }

  private:
    // The sender's mutex, held for the guard's life. Debug builds note by whom, so that each step
    // below checks that it runs under it.
    class Lock {
      public:
        explicit Lock(Sender& sender) : sender_(sender) {
            sender_.mutex_.lock();
#ifndef NDEBUG
            sender_.owner_ = std::this_thread::get_id();
#endif
        }
        ~Lock() {
#ifndef NDEBUG
            sender_.owner_ = std::thread::id();
#endif
            sender_.mutex_.unlock();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        Sender& sender_;
    };
    // This thread holds the sender's lock.
    void held() const {
#ifndef NDEBUG
        assert(owner_ == std::this_thread::get_id());
#endif
    }
    uint32_t takeSerial();
    void sendOrQueue(uint64_t seq, OutgoingQueue::Kind kind, std::string_view bytes);
    void flushLocked();
    // Publishes waiting_ and gone_: true when more messages have gone.
    bool published();

    Transport& transport_;
    std::mutex mutex_;
    uint32_t nextSerial_ = 1;  // under mutex_, as the queue
    OutgoingQueue queue_;
    std::atomic<bool> waiting_{false};
    std::atomic<uint64_t> gone_{0};
#ifndef NDEBUG
    std::thread::id owner_;  // who holds mutex_
#endif
};

}  // namespace dbus
