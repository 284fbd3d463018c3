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

#include "dbus/error.h"
#include "dbus/fd.h"
#include "dbus/input_buffer.h"
#include "dbus/match_rule.h"
#include "dbus/message.h"
#include "dbus/prepared_call.h"
#include "dbus/sender.h"
#include "dbus/signal_queue.h"
#include "dbus/timeouts.h"
#include "dbus/transport.h"
#include "dbus/value.h"

namespace dbus {

// A call of ours waiting for its reply.
struct PendingCall {
    bool done = false;  // under the connection's mutex
    Message reply;
    std::string error;  // set instead of reply: the connection ended, or the reply is invalid
};

// A connection to a message bus: authenticated and greeted. Its rooms, and who reads its socket
// when, are told at the heads of connection.cpp and socket_handoff.cpp.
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
    // Returns the reply, whose values are read in place (Message::reader()). Throws dbus::Error
    // for an error reply (its first value when that is a string, else its name), for a reply that
    // breaks the wire format's rules (the rule's text), after the end ("dbus: connection closed
    // by user"), with the error that ended the connection while it waited, or when no reply came
    // in time ("dbus: no reply within 25 s from <destination> (<interface>.<member>)"). With
    // flags::kNoReplyExpected it returns an empty message once the call is sent.
    Message call(std::string_view destination, std::string_view path, std::string_view method,
                 uint8_t flags, const std::vector<Value>& args = {});
    // The same for a call encoded once: only its serial and flags are written in, and when the
    // socket takes it whole at once nothing is copied or allocated, for the call or its reply.
    Message call(PreparedCall& call, uint8_t flags);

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
    // at once and nobody else is woken. Before the thread blocks on anything but this connection
    // (writing to a slow reader, say) it holds an Away for as long as it is away: the socket is
    // let go when the guard is made, so that the reader thread covers it meanwhile. The blocking
    // steps of the program take one as an argument, so that none of them can block while the
    // socket is kept; in debug builds a call or a take from the thread while it is away is caught.
    class Away {
      public:
        explicit Away(Connection& connection);
        ~Away();
        Away(const Away&) = delete;
        Away& operator=(const Away&) = delete;

      private:
        Connection& connection_;
    };

    // From now on whichever thread sleeps in poll on the socket (a call, a take, the reader
    // thread on duty; for input or for room to send) also polls `fd` with no events, so that only
    // its error or hang-up wakes it: no wake-up while idle, no time limit. On the first such report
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

    // Who reads the socket now (socket_handoff.cpp): nobody, a thread of the program that waits on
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

    void start(std::string_view leftover);
    void readerLoop();

    // The hand-off (connection.cpp), all with mutex_ held.
    // Waits until this thread may read the socket (true) or `done` holds, the connection has
    // ended or the deadline has passed (false; *late says which).
    template <class Done>
    bool acquire(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                 bool* late);
    void release(std::unique_lock<std::mutex>& lock);
    // Until `done` holds, the connection ends or the deadline passes: reads the socket on this
    // thread whenever it may, else waits for whoever reads it. `done` may be asked more than
    // once after it first holds. With `keep`, a socket this thread read is kept (Holder::Kept)
    // rather than released when done.
    template <class Done>
    void readUntil(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                   bool keep);
    bool keepsIt() const;  // this thread keeps the socket
    bool isAway() const;   // this thread is inside an Away
    // Nobody holds or wants the socket: make sure the reader thread takes it in time.
    void unattended();
    // holder_ changes here, with who may read (reading_) beside it.
    void becomeHolder(Holder holder);
    void armTimer(std::chrono::nanoseconds delay);
    void kickReader();

    // The holder's side, without mutex_.
    // One step: reads what is there and dispatches it, or sleeps in poll until input, room for
    // what waits to be sent, a hang-up of the watched fd or a wake-up comes, and then reads. A
    // wait for a signal has no deadline, so idle costs no wake-up. False when the deadline
    // passed first.
    bool step(const Deadline& deadline);
    // One read without waiting, and every whole message in it dispatched: false when nothing
    // was there.
    bool readNow();
    // The watched fd reported an error or hang-up: the callback, once. No lock held.
    void hungUp(int fd);
    void dispatch(InputBuffer::Framed& framed);
    // Completes the call that `reply` answers, if one waits: with the reply, or with `error`.
    void deliverReply(Message& reply, std::string* error);
    void queueSignal(const Message& signal);
    void answerPeer(const Message& call);
    // The one place where the connection ends, with the reason that waiting calls fail with:
    // by the bus (it closed or reset the stream, or close() was called), or by a fault on our
    // side (fds cut short, bytes we cannot frame, poll failing), which the queue's take throws.
    enum class Ending { ByBus, ByFault };
    void end(const std::string& reason, Ending how);
    // Sending what waits failed with `e`: the bus's end when the daemon has hung up, else ours.
    void sendFailed(const Error& e);

    // Sending (sender.h). Sends a message of ours (encode(serial) makes it); a reply to it goes
    // to `pending`, registered before the bytes leave, which stays registered until the reply,
    // the end or the caller takes it out.
    template <class Encode>
    Sender::Sent send(const Encode& encode, PendingCall* pending);
    // Waits for the reply (or, without `pending`, until the bytes have gone), and gives it.
    Message finish(const Sender::Sent& sent, PendingCall* pending, Clock::time_point deadline,
                   const PreparedCall& call);
    // "dbus: no reply within 25 s from <destination> (<interface>.<member>)".
    Error late(const PreparedCall& call) const;
    // The call's bytes never go if none of them has gone; its reply is no longer waited for.
    void abandon(const Sender::Sent& sent);
    void forget(uint32_t serial);
    // Writes what the socket takes now of what waits; those waiting for their bytes are woken.
    void flush();
    void wakeWaiters();

    Transport transport_;
    bool unixFd_;
    const std::chrono::milliseconds timeout_;
    std::string uniqueName_;

    // Lock order: the sender's, then mutex_, then the signal queue's own.
    Sender sender_{transport_};

    mutable std::mutex mutex_;
    std::condition_variable
        changed_;  // the socket freed, a reply or signal in, bytes gone, the end
    std::vector<std::pair<uint32_t, PendingCall*>> pending_;  // by serial, few at a time
    std::shared_ptr<SignalQueue> queue_;
    std::vector<std::shared_ptr<const MatchRule>> rules_;
    bool ended_ = false;
    std::string endReason_;
    bool faulted_ = false;  // ended by a fault of ours, not by the bus
    Holder holder_ = Holder::None;
    std::thread::id holderThread_;    // with Holder::Consumer or Reader: who reads
    std::thread::id keeper_;          // with Holder::Kept: the thread that keeps the socket
    int wanting_ = 0;                 // consumers inside acquire()
    bool kicked_ = false;             // the reader thread has been asked to hand the socket back
    bool woken_ = false;              // the consumer that holds the socket has been woken by wake_
    bool timerArmed_ = false;         // the hand-over timer is set
    Clock::time_point lastRelease_;   // when the socket was last unattended
    std::function<void()> onHangUp_;  // for watch_
    std::vector<std::thread::id> away_;  // threads inside an Away (checked in debug builds)
    // The fd whose hang-up is watched, or -1: read without the lock by whoever polls, changed
    // under mutex_.
    std::atomic<int> watch_{-1};
    // The thread that may read the socket, for the debug builds' check that only it does.
    std::atomic<std::thread::id> reading_{};

    // The incoming bytes, touched only by the thread that holds the socket.
    InputBuffer input_;
    bool drained_ = false;  // the last read left the socket empty: the next step polls first

    Fd kick_;   // eventfd: asks the reader thread to hand the socket back, or to stop
    Fd timer_;  // timerfd: armed while no consumer reads, so the reader thread takes over
    Fd wake_;   // eventfd: asks a consumer asleep on the socket to poll for room too
    std::thread reader_;
};

}  // namespace dbus
