#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dbus/fd.h"
#include "dbus/message.h"
#include "dbus/signal_queue.h"
#include "dbus/transport.h"
#include "dbus/value.h"

namespace dbus {

struct PendingCall;

// A connection to a message bus: authenticated and greeted. Its socket is read by one thread at a
// time: a thread that waits for a reply or for a signal reads it itself, so nobody pays a
// wake-up of another thread per message; when no thread has read it for 5 ms, a reader thread of
// the connection's own takes over, so the socket is never left unread while the program is busy
// elsewhere. Whoever reads completes waiting calls, answers peers and queues signals.
class Connection : public SignalSource, public std::enable_shared_from_this<Connection> {
  public:
    // The process's one session bus connection, opened on first use (address search, connect,
    // authenticate, Hello). Later calls return the same connection. Throws dbus::Error.
    static std::shared_ptr<Connection> sessionBus();
    // How long a call waits for its reply, and the authentication for the server.
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(25);
    // A new connection to `address`; `timeout` bounds its authentication and each of its calls.
    // Throws dbus::Error.
    static std::shared_ptr<Connection> open(std::string_view address,
                                            std::chrono::milliseconds timeout = kDefaultTimeout);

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
    // for the reply, at most the connection's timeout. Returns the reply's values; throws
    // dbus::Error for an error reply (its first value when that is a string, else its name), for
    // a reply that breaks the wire format's rules (the rule's text), after the end ("dbus:
    // connection closed by user"), with the error that ended the connection while it waited, or
    // when no reply came in time ("dbus: no reply within 25 s"). With flags::kNoReplyExpected it
    // returns at once with no values.
    std::vector<Value> call(const std::string& destination, const std::string& path,
                            std::string_view method, uint8_t flags,
                            const std::vector<Value>& args = {});

    // From now on every received signal goes into the returned queue, with its body only when
    // the bus daemon sent it (Signal::body() is empty otherwise). On a connection that has
    // ended, the queue is closed at once. A connection has one queue: a second throws
    // dbus::Error.
    std::shared_ptr<SignalQueue> registerSignalQueue(size_t capacity);

    // From now on whichever thread sleeps in poll on the socket (a call, a take, the reader
    // thread on duty) also polls `fd` with no events, so that only its error or hang-up wakes
    // it: no wake-up while idle, no time limit. On the first such report `onHangUp` is called
    // once, on that thread, with no lock of the connection held, and fd is not polled again. A
    // thread already asleep in poll takes the watch up when it next wakes (the reader thread is
    // woken for it). A second call replaces the watch.
    void watchHangUp(int fd, std::function<void()> onHangUp);

    const std::string& uniqueName() const { return uniqueName_; }
    bool unixFdEnabled() const { return unixFd_; }
    bool ended() const;

    // Ends the connection as if the bus had closed it; calls waiting fail with
    // "dbus: connection closed by user". The program never does this; tests do.
    void close();

    std::optional<Signal> takeFrom(SignalQueue& queue) override;

    // Who reads the socket now (the design is at the head of connection.cpp): nobody, a thread
    // of the program that waits on the connection, or the reader thread; and how many threads
    // of the program wait to read it. For tests and diagnostics: it may change at once.
    enum class Holder { None, Consumer, Reader };
    struct SocketState {
        Holder holder;
        int wanting;
    };
    SocketState socketState() const;

  private:
    void start(std::string leftover);
    void readerLoop();
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;  // none: no limit

    // Waits, with `lock` held, until this thread may read the socket (true) or `done` holds, the
    // connection has ended or the deadline has passed (false; *late says which).
    template <class Done>
    bool acquire(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                 bool* late);
    void release(std::unique_lock<std::mutex>& lock);
    // With `lock` held, until `done` holds, the connection ends or the deadline passes: reads the
    // socket on this thread whenever it may, else waits for whoever reads it. `done` may be
    // asked more than once after it first holds.
    template <class Done>
    void readUntil(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline = {});
    // Nobody holds or wants the socket: make sure the reader thread takes it in time.
    void unattended();
    void armTimer(std::chrono::nanoseconds delay);
    void kickReader();
    // One read from the socket, then every whole message dispatched; only the holder calls it.
    // With `mayWait` it sleeps in poll until input comes (false when the deadline passes first);
    // without, it returns at once when nothing is there.
    bool readOnce(const Deadline& deadline, bool mayWait);
    // The watched fd reported an error or hang-up: the callback, once. No lock held.
    void hungUp(int fd);
    void dispatchBuffered();
    // The first `count` of the fds received and not yet claimed (fewer if fewer are there).
    std::vector<Fd> takeFds(uint32_t count);
    // Completes the call that `reply` answers, if one waits, with the error `why`.
    void failReply(const Message& reply, const std::string& why);
    void dispatch(Message message);
    void answerPeer(const Message& call);
    void end(const std::string& reason);
    // Encodes a message with the next serial and writes it; a reply to it goes to `pending`.
    // Returns the serial.
    template <class Encode>
    uint32_t send(const Encode& encode, const std::shared_ptr<PendingCall>& pending = nullptr);

    Transport transport_;
    bool unixFd_;
    const std::chrono::milliseconds timeout_;
    std::string uniqueName_;

    std::mutex sendMutex_;  // serials are taken and messages written under it
    uint32_t nextSerial_ = 1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // the socket freed, a reply or signal in, or the end
    std::map<uint32_t, std::shared_ptr<PendingCall>> pending_;
    std::shared_ptr<SignalQueue> queue_;
    bool ended_ = false;
    Holder holder_ = Holder::None;
    // Who may read the socket, under mutex_ (the design is at the head of connection.cpp).
    int wanting_ = 0;          // consumers inside acquire()
    bool kicked_ = false;      // the reader thread has been asked to hand the socket back
    bool timerArmed_ = false;  // the hand-over timer is set
    std::chrono::steady_clock::time_point lastRelease_;  // when the socket was last unattended
    std::function<void()> onHangUp_;                     // for watch_
    // The fd whose hang-up is watched, or -1: read without the lock by whoever polls, changed
    // under mutex_.
    std::atomic<int> watch_{-1};

    // The incoming bytes, touched only by the thread that holds the socket.
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0, begin_ = 0, end_ = 0;
    std::vector<Fd> fds_;  // received, in order, and not yet claimed by a message
    SignalRoutes routes_;

    Fd kick_;   // eventfd: asks the reader thread to hand the socket back, or to stop
    Fd timer_;  // timerfd: armed while no consumer reads, so the reader thread takes over
    std::thread reader_;
};

}  // namespace dbus
