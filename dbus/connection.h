#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dbus/fd.h"
#include "dbus/match_rule.h"
#include "dbus/message.h"
#include "dbus/shared_bytes.h"
#include "dbus/signal_queue.h"
#include "dbus/timeouts.h"
#include "dbus/transport.h"
#include "dbus/value.h"

namespace dbus {

struct PendingCall;

// A connection to a message bus: authenticated and greeted. Who reads its socket when, and how
// sending is bounded, is told at the head of connection.cpp.
class Connection : public SignalSource, public std::enable_shared_from_this<Connection> {
  public:
    // The process's one session bus connection, opened on first use (address search, connect,
    // authenticate, Hello). Later calls return the same connection. Throws dbus::Error.
    static std::shared_ptr<Connection> sessionBus();
    // A new connection to `address`; `timeout` bounds its authentication and each of its calls.
    // Throws dbus::Error.
    static std::shared_ptr<Connection> open(std::string_view address,
                                            std::chrono::milliseconds timeout = kCallTimeout);

    struct Key {  // lets open() construct through make_shared while keeping construction private
      private:
        friend class Connection;
        Key() = default;
    };
    Connection(Key, Transport transport, bool unixFd, std::chrono::milliseconds timeout);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Calls `method` ("interface.member", split at the last dot) on destination/path and waits
    // for the reply: its sending and its reply together at most the connection's timeout.
    // Returns the reply, whose values are read in place; its body is checked by its reader
    // (Message::reader() whole, or Message::checkingReader() in one pass), which throws the
    // rule's text when it breaks the wire format's rules. Throws dbus::Error for an error reply
    // (its first value when that is a string, else its name; a broken body, the rule's text), for
    // a reply whose fds break the rules, after the end ("dbus: connection closed by user"), with
    // the error that ended the connection while it waited, or when no reply came in time ("dbus:
    // no reply within 25 s from <destination> (<interface>.<member>)"). With
    // flags::kNoReplyExpected it returns an empty message once the call is sent.
    Message call(std::string_view destination, std::string_view path, std::string_view method,
                 uint8_t flags, const std::vector<Value>& args = {});

    // From now on every received signal that one of the connection's rules stands for goes into
    // the returned queue; the rest are dropped as they come. On a connection that has ended, the
    // queue is closed at once. A connection has one queue: a second throws dbus::Error.
    // Closed and empty, the queue's take() returns nullopt when the bus ended the connection (it
    // closed or reset it, or close() was called), and throws dbus::Error with the reason when
    // something on our side did (fds cut short, a stream that cannot be framed, poll failing):
    // only the bus's end is an orderly one.
    std::shared_ptr<SignalQueue> registerSignalQueue();
    // Adds `rule` to those the received signals are matched against, and returns it as the
    // signals it matches will name it (Signal::rule()). This sends nothing: the bus daemon's
    // AddMatch is BusDaemon's, to be called after this so that no routed signal is dropped.
    std::shared_ptr<const MatchRule> subscribe(MatchRule rule);
    // No longer keeps what `rule` matches (signals queued already stay). Sends nothing.
    void unsubscribe(const std::shared_ptr<const MatchRule>& rule);

    // A thread that has taken a signal keeps the socket, so that the calls it makes next read on
    // at once and nobody else is woken; it must let go before it blocks on anything but this
    // connection (writing to a slow reader, say), so that the reader thread covers the socket
    // meanwhile. Does nothing when this thread keeps nothing.
    void letGo();

    // From now on whichever thread sleeps in poll on the socket (a call, a take, a send that
    // waits for room, the reader thread on duty) also polls `fd` with no events, so that only its
    // error or hang-up wakes it: no wake-up while idle, no time limit. On the first such report
    // `onHangUp` is called once, on that thread, with no lock of the connection held, and fd is
    // not polled again. A thread already asleep in poll takes the watch up when it next wakes
    // (the reader thread is woken for it). A second call replaces the watch.
    void watchHangUp(int fd, std::function<void()> onHangUp);

    const std::string& uniqueName() const { return uniqueName_; }
    bool unixFdEnabled() const { return unixFd_; }
    bool ended() const;

    // Ends the connection as if the bus had closed it; calls waiting fail with
    // "dbus: connection closed by user". The program never does this; tests do.
    void close();

    std::optional<Signal> takeFrom(SignalQueue& queue) override;

    // Who reads the socket now (connection.cpp): nobody, a thread of the program that waits on
    // the connection, the reader thread, or nobody while a thread that took a signal keeps it;
    // and how many threads of the program wait to read it. For tests and diagnostics: it may
    // change at once.
    enum class Holder { None, Consumer, Reader, Kept };
    struct SocketState {
        Holder holder;
        int wanting;
    };
    SocketState socketState() const;

  private:
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;  // none: no limit

    void start(std::string leftover);
    void readerLoop();

    // Waits, with `lock` held, until this thread may read the socket (true) or `done` holds, the
    // connection has ended or the deadline has passed (false; *late says which).
    template <class Done>
    bool acquire(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                 bool* late);
    void release(std::unique_lock<std::mutex>& lock);
    // With `lock` held, until `done` holds, the connection ends or the deadline passes: reads the
    // socket on this thread whenever it may, else waits for whoever reads it. `done` may be
    // asked more than once after it first holds. With `keep`, a socket this thread read is kept
    // (Holder::Kept) rather than released when done.
    template <class Done>
    void readUntil(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                   bool keep);
    // Whether this thread keeps the socket. With mutex_ held.
    bool keepsIt() const;
    // Nobody holds or wants the socket: make sure the reader thread takes it in time.
    void unattended();
    void armTimer(std::chrono::nanoseconds delay);
    void kickReader();
    // One read from the socket, then every whole message dispatched; only the holder calls it.
    // With `mayWait` it sleeps in poll until input comes (false when the deadline passes first);
    // without, it returns at once when nothing is there.
    bool readOnce(const Deadline& deadline, bool mayWait);
    // Sleeps in poll on the socket, with the hang-up watch, until input comes (or with `forRoom`
    // until it takes output), a hang-up is reported (its callback run) or the deadline passes
    // (false). May return early.
    bool sleepOnSocket(bool forRoom, const Deadline& deadline);
    // Room in the buffer for the next read; throws dbus::Error when the stream cannot be framed.
    void makeRoom();
    // The watched fd reported an error or hang-up: the callback, once. No lock held.
    void hungUp(int fd);
    void dispatchBuffered();
    // The first `count` of the fds received and not yet claimed (fewer if fewer are there).
    std::vector<Fd> takeFds(uint32_t count);
    // Completes the call that `reply` answers, if one waits, with the error `why`.
    void failReply(const Message& reply, const std::string& why);
    void dispatch(Message message);
    void queueSignal(const Message& signal);
    void answerPeer(const Message& call);
    // The one way the connection ends: `reason` fails the calls that wait, and the queue closes.
    enum class Ending { ByBus, ByFault };
    void end(const std::string& reason, Ending how);

    // Sends a message of ours with the next serial (encode(serial) makes it), waiting until the
    // socket has taken it whole or the deadline passes (then it throws `late`, unless its bytes
    // have begun to go, which the next send finishes; late() makes the error). A reply to it goes
    // to `pending`, which stays registered until the reply, the end or the caller takes it out.
    // Returns the serial.
    template <class Encode, class Late>
    uint32_t sendCall(const Encode& encode, PendingCall* pending, Clock::time_point deadline,
                      const Late& late);
    // Sends an answer to a peer if the socket takes it now: it never waits, and what the socket
    // will not take is dropped (a call being sent, or a message that went only in part, keeps the
    // way).
    template <class Encode>
    void sendAnswer(const Encode& encode);
    // Writes what is left of a message that went in part, waiting for room until the deadline
    // (false when it passed first). With the turn to send held.
    bool finishUnsent(Clock::time_point deadline);
    void forget(uint32_t serial);

    Transport transport_;
    bool unixFd_;
    const std::chrono::milliseconds timeout_;
    std::string uniqueName_;

    // The turn to send: serials are taken and messages written by one thread at a time, which
    // may wait in poll for room meanwhile, so it is a flag under a mutex of its own rather than
    // a lock held that long.
    class SendTurn;
    std::mutex sendMutex_;
    std::condition_variable sendFree_;
    bool sending_ = false;     // under sendMutex_
    uint32_t nextSerial_ = 1;  // with the turn
    std::string unsent_;       // with the turn: the rest of a message the socket took in part

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // the socket freed, a reply or signal in, or the end
    std::vector<std::pair<uint32_t, PendingCall*>> pending_;  // by serial, few at a time
    std::shared_ptr<SignalQueue> queue_;
    std::vector<std::shared_ptr<const MatchRule>> rules_;
    bool ended_ = false;
    std::string fault_;  // why the connection ended, when it was by a fault of ours
    Holder holder_ = Holder::None;
    std::thread::id keeper_;          // with Holder::Kept: the thread that keeps the socket
    int wanting_ = 0;                 // consumers inside acquire()
    bool kicked_ = false;             // the reader thread has been asked to hand the socket back
    bool timerArmed_ = false;         // the hand-over timer is set
    Clock::time_point lastRelease_;   // when the socket was last unattended
    std::function<void()> onHangUp_;  // for watch_
    // The fd whose hang-up is watched, or -1: read without the lock by whoever polls, changed
    // under mutex_.
    std::atomic<int> watch_{-1};

    // The incoming bytes, touched only by the thread that holds the socket. Messages read from
    // them share the block and point into it (shared_bytes.h).
    SharedBytes buffer_;
    size_t begin_ = 0, end_ = 0;
    bool drained_ = false;  // the last read left the socket empty: the next wait polls first
    std::vector<Fd> fds_;   // received, in order, and not yet claimed by a message

    Fd kick_;   // eventfd: asks the reader thread to hand the socket back, or to stop
    Fd timer_;  // timerfd: armed while no consumer reads, so the reader thread takes over
    std::thread reader_;
};

}  // namespace dbus
