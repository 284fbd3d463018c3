#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/error.h"
#include "dbus/fd.h"
#include "dbus/input_buffer.h"
#include "dbus/match_rule.h"
#include "dbus/message.h"
#include "dbus/prepared_call.h"
#include "dbus/sender.h"
#include "dbus/signal_queue.h"
#include "dbus/socket_handoff.h"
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
        explicit Away(Connection& connection) : away_(connection.handoff_) {}

      private:
        SocketHandoff::Away away_;
    };

    // From now on whichever thread sleeps in poll on the socket (a call, a take, the reader
    // thread on duty; for input or for room to send) also polls `fd` with no events, so that only
    // its error or hang-up wakes it: no wake-up while idle, no time limit. On the first such report
    // `onHangUp` is called once, on that thread, with no lock of the connection held, and fd is
    // not polled again. A thread already asleep in poll takes the watch up when it next wakes
    // (the reader thread is woken for it). A second call replaces the watch.
    void watchHangUp(int fd, std::function<void()> onHangUp) {
        handoff_.watchHangUp(fd, std::move(onHangUp));
    }

    const std::string& uniqueName() const { return uniqueName_; }
    bool unixFdEnabled() const { return unixFd_; }
    bool ended() const;

    // Ends the connection as if the bus had closed it; calls waiting fail with
    // "dbus: connection closed by user". The program never does this; tests do.
    void close();

    std::optional<Signal> takeFrom(SignalQueue& queue) override;

    // Who reads the socket now (socket_handoff.h): nobody, a thread of the program that waits on
    // the connection, the reader thread, or nobody while a thread that took a signal keeps it;
    // and how many threads of the program wait to read it. For tests and diagnostics: it may
    // change at once.
    using Holder = SocketHandoff::Holder;
    using SocketState = SocketHandoff::State;
    SocketState socketState() const;

  private:
    using Clock = std::chrono::steady_clock;
    using Lock = SocketHandoff::Lock;
    using Read = SocketHandoff::Read;
    friend class SocketHandoff;  // the holder calls back: readNow, flush, waiting, fault

    void start(std::string_view leftover);

    // What the holder calls back, with no lock held.
    // One read without waiting, and every whole message in it dispatched.
    Read readNow();
    // Writes what the socket takes now of what waits; those waiting for their bytes are woken.
    void flush();
    bool waiting() const { return sender_.waiting(); }
    void fault(const std::string& reason) { end(reason, Ending::ByFault); }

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
    void wakeWaiters();

    Transport transport_;
    bool unixFd_;
    const std::chrono::milliseconds timeout_;
    std::string uniqueName_;
    Sender sender_{transport_};

    // The locks, in the order they are taken: the sender's (the serials and the outgoing
    // queue; `registered` runs under it), then this one (the hand-off's state, the calls
    // waiting, the rules and the queue), then the signal queue's own (push and close run under
    // this one). No lock is held across a wait in poll, and the sender's only across sends
    // that do not wait.
    mutable std::mutex mutex_;
    std::vector<std::pair<uint32_t, PendingCall*>> pending_;  // by serial, few at a time
    std::shared_ptr<SignalQueue> queue_;
    std::vector<std::shared_ptr<const MatchRule>> rules_;
    std::string endReason_;
    bool faulted_ = false;  // ended by a fault of ours, not by the bus

    InputBuffer input_;  // the incoming bytes, touched only by the thread that holds the socket
    // Last, so that its reader thread, which calls back into the members above, is joined first.
    SocketHandoff handoff_{mutex_, transport_};
};

}  // namespace dbus
