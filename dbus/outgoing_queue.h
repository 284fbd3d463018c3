#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace dbus {

// What waits to be sent on a connection: our calls and the answers to peers' calls, in the order
// they were made, as one stream of bytes. No I/O and no lock: the sender (sender.h) hands it what
// the socket did not take at once, asks for unsent() when the socket has room, and says how much
// of it went (sent()), all under its own lock.
//
// A message that went in part is resumed where it stopped, so the stream stays whole: a call
// whose deadline passes is taken back only if none of it has gone (withdraw()); one that has
// begun stays until it is out. Answers to peers are queued within a bound, and an answer beyond
// it is dropped (a peer gets no reply, which D-Bus allows): so a burst of a peer's calls is
// answered in full while the bus daemon reads us, and a daemon that stops reading us costs a
// bounded amount of memory. Our own calls are never refused: each waits for its reply anyway, and
// its deadline ends the wait.
//
// Every message handed to the connection for sending gets a sequence number (take()), whether it
// is queued or goes at once; gone() says up to which one all have left (or were taken back).
class OutgoingQueue {
  public:
    enum class Kind { Call, Answer };
    // Room for every answer to a burst of 20,000 Pings at once (about 48 bytes each), whenever
    // the daemon reads us; a peer's error answers (at most about 400 bytes each) fill it at about
    // 2,600.
    static constexpr size_t kAnswerBound = 1024 * 1024;

    explicit OutgoingQueue(size_t answerBound = kAnswerBound) : answerBound_(answerBound) {}

    // The sequence number of the next message.
    uint64_t take() { return ++lastSeq_; }
    bool empty() const { return entries_.empty(); }
    // Queues message `seq` (taken after those queued before it) whose bytes are `rest`, after
    // `begun` of its bytes went already (only the front's can have). False, and nothing queued, for
    // an answer not begun that the bound has no room for.
    bool push(uint64_t seq, Kind kind, std::string_view rest, size_t begun);
    // The bytes to send next: all that waits, in order.
    std::string_view unsent() const { return std::string_view(bytes_).substr(head_); }
    // `count` bytes of unsent() went.
    void sent(size_t count);
    // Takes message `seq` out unless some of it has gone: then it stays, to be finished.
    void withdraw(uint64_t seq);
    // Every message up to this one has gone whole or been taken back.
    uint64_t gone() const { return entries_.empty() ? lastSeq_ : entries_.front().seq - 1; }

  private:
    struct Entry {
        uint64_t seq;
        Kind kind;
        size_t size;  // its bytes in bytes_ (not counting what went before it was queued)
    };

    const size_t answerBound_;
    uint64_t lastSeq_ = 0;
    std::string bytes_;
    size_t head_ = 0;          // bytes_ before it have gone
    size_t frontSent_ = 0;     // of the front entry's bytes, those that have gone
    bool frontBegun_ = false;  // the front entry went in part before it was queued
    std::deque<Entry> entries_;
    size_t answerBytes_ = 0;
};

}  // namespace dbus
