// Who reads the socket, and how sending is bounded
//
// One thread at a time reads the socket: the holder (holder_). It is nobody (None), a consumer
// (a thread of the program inside call() or takeFrom(), waiting for its reply or for a signal),
// the connection's reader thread (Reader), or nobody for now because a consumer keeps it (Kept).
// Only the holder calls readOnce(), and it dispatches whatever it reads: replies to the calls
// that wait for them, signals that one of our rules stands for into the queue, calls from peers
// answered.
//
// Why so. With one reader thread for everything, every reply and every signal would cross from
// that thread to the one that waits for it: a wake-up of another thread per message, which made
// start-up 1.6 times the floor's and costs the context switches per line that the bench counts.
// With consumers alone reading, nobody would read while the program is busy between two waits
// (writing a line to a bar that reads slowly, say): the daemon would keep our signals and, at
// its limit, drop them or the connection. So consumers read while they wait, and the reader
// thread takes over when the socket has gone unread for kHandOver.
//
// The transitions, all under mutex_:
// - acquire (a consumer wants to read): it counts itself in wanting_. If nobody holds the
//   socket, or it is kept, it becomes the holder. If the reader thread holds it, it asks for it
//   back once (kicked_, a write to the eventfd kick_) and waits on changed_; if another consumer
//   holds it, it waits on changed_ for the release. It leaves when it holds the socket, when
//   what it waits for has come (read by another holder), or at the end.
// - release (a consumer is done): nobody holds the socket. If consumers want it they are woken
//   and one takes it; else the socket is unattended.
// - keep (a consumer is done with a take that gave it a signal, or with a call it made while it
//   kept the socket; nobody else wants it): the socket is Kept by that thread (keeper_), and no
//   timer is armed. The calls that the signal causes read on at once, and the thread's next take
//   holds the socket again: an event costs no timer and wakes no other thread. The keeper lets go
//   (letGo(), which makes the socket unattended) before it blocks on anything else; any other
//   consumer that wants the socket takes it.
// - unattended (nobody holds, nobody wants): lastRelease_ is now, and the timerfd timer_ is
//   armed for kHandOver unless it is armed already, so it is set at most once per kHandOver
//   however often the socket changes hands. A consumer that leaves acquire() without the socket
//   goes through here too, since a release may have skipped it while it still wanted.
// - the timer fires (the reader thread, off duty, polls timer_ and kick_): if somebody holds,
//   keeps or wants the socket, nothing happens (their release arms the timer again); if the last
//   release is less than kHandOver ago, the timer is armed for the rest; else the reader thread
//   becomes the holder.
// - on duty the reader thread polls the socket and kick_, reading as input comes. A kick while
//   a consumer wants: it releases the socket to the consumers and goes off duty.
// - end(): ended_ is set, waiting calls fail, the queue is closed, consumers are woken
//   (changed_) and the reader thread too (kick_). A consumer asleep in poll on the socket wakes
//   by the socket's end: the EOF that ended the connection, or close()'s shutdown. An end that
//   was not the bus's (a fault of ours: fds cut short, bytes we cannot frame, poll failing) is
//   kept in fault_, which a take throws once the closed queue is empty, so that the program
//   never takes it for the orderly end.
// - a call's deadline (timeout_ after it began): it covers the sending and the reply. A consumer
//   in a call that waits on changed_ wakes at it (wait_until) and leaves acquire(); one that
//   holds the socket polls it for what is left. Either way the call fails, and a holder releases
//   the socket as after any read. A take has no deadline, so a program waiting for a signal
//   sleeps with no timer at all.
// - the hang-up watch (watchHangUp): whoever sleeps in poll on the socket, consumer, sender
//   waiting for room or reader thread on duty, polls watch_ too, with no events; its report runs
//   the callback on that thread with no lock held, once, and clears watch_. The reader thread off
//   duty does not poll it: whoever takes the socket next does, and a hang-up stays reported
//   until seen.
//
// What that guarantees:
// - Never two readers: holder_ changes only under mutex_, and only the holder reads.
// - Never left unread for long: every path into "nobody holds, nobody wants" goes through
//   unattended(), and a firing timer either hands the socket to the reader thread or finds a
//   holder, whose release arms it again. Input waits at most about kHandOver, plus a wake-up, for
//   a reader; while the socket is kept, until the keeper reads on or lets go.
// - Idle costs no wake-up: a program waiting for a signal holds the socket and sleeps in poll
//   on it; while somebody holds the socket the timer is not set again (a timer set before
//   fires once and finds the holder), so the reader thread sleeps in poll too.
// - The end reaches every state: consumers find ended_ when woken, the reader thread returns
//   when kicked, and a holder asleep on the socket sees its end. The reader thread lets go of
//   the socket however it leaves, and a poll that fails on it ends the connection.
//
// Why kHandOver is 5 ms: long against the microseconds a program spends between a reply and its
// next call or wait, so the timer almost never finds the socket unattended and the reader thread
// almost never wakes; short against what the socket's buffers and the daemon's queue for us hold
// while nobody reads.
//
// Sending never blocks for ever, and a peer never holds us up. The socket is written without
// waiting (MSG_DONTWAIT). A call of ours that the socket will not take whole waits for room in
// poll, with the hang-up watch, until its deadline (a daemon that stops reading us, because a
// peer does not read what we sent it, must end in a fatal stop, not a hang); first it lets go of
// a socket it keeps, so that the reader thread reads meanwhile. A message that went only in part
// is finished before anything else goes, so the stream stays whole. Answers to peers' calls are
// sent only if the socket takes them now: the thread that reads must never wait, so one that
// finds a call being sent, or no room, drops the answer (a peer gets no reply, which D-Bus
// allows). What we echo of a peer's call in an error answer is cut short, so that an answer
// stays small whatever the peer sent.
//
// Received bytes are read in place. The buffer is a SharedBytes block, and each message read from
// it keeps the block and points into it, so a reply is handed to its caller without a copy; the
// holder writes only past the last message, and moves or reuses bytes where a message lay only
// once no message shares the block (else it takes a new block and copies what is not yet
// dispatched). A message longer than the block gets a block of its own size, given back once it
// is read. Signals keep nothing of the bytes: what the program needs of one is its rule and, for
// the daemon's NameOwnerChanged, three names (signal_queue.h).

#include "dbus/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "dbus/address.h"
#include "dbus/auth_exchange.h"
#include "dbus/bus_daemon.h"
#include "dbus/error.h"

namespace dbus {

namespace {

constexpr const char* kClosedByUser = "dbus: connection closed by user";
constexpr size_t kReadChunk = 64 * 1024;
// Less room than this at the end of the buffer and the next read moves what is left to the front.
constexpr size_t kLeastRoom = 4 * 1024;
// How long the socket may go unattended before the reader thread takes it (see above).
constexpr std::chrono::nanoseconds kHandOver = std::chrono::milliseconds(5);
// How much of a peer's path an error answer repeats.
constexpr size_t kEchoedPath = 255;

constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node></node>\n";

std::string machineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in >> id && !id.empty()) return id;
    }
    return {};
}

Fd makeFd(int fd, const char* what) {
    if (fd < 0) throw Error(systemErrorText(what, errno));
    return Fd(fd);
}

std::string echoedPath(std::string_view path) {
    // Object paths are ASCII, so any cut is a whole text.
    if (path.size() <= kEchoedPath) return std::string(path);
    return std::string(path.substr(0, kEchoedPath)) + "...";
}

}  // namespace

// Holds the turn to send for its life, if it got it: waiting for it until a deadline, or not at
// all.
class Connection::SendTurn {
  public:
    SendTurn(Connection& c, std::optional<Clock::time_point> deadline) : c_(c) {
        std::unique_lock lock(c_.sendMutex_);
        if (deadline) {
            held_ = c_.sendFree_.wait_until(lock, *deadline, [&] { return !c_.sending_; });
        } else {
            held_ = !c_.sending_;
        }
        if (held_) c_.sending_ = true;
    }
    ~SendTurn() {
        if (!held_) return;
        {
            std::lock_guard lock(c_.sendMutex_);
            c_.sending_ = false;
        }
        c_.sendFree_.notify_one();
    }
    SendTurn(const SendTurn&) = delete;
    SendTurn& operator=(const SendTurn&) = delete;
    bool held() const { return held_; }

  private:
    Connection& c_;
    bool held_ = false;
};

struct PendingCall {
    bool done = false;  // under the connection's mutex
    Message reply;
    std::string error;  // set instead of reply: the connection ended, or the reply is invalid
};

std::shared_ptr<Connection> Connection::sessionBus() {
    // The process has one session bus connection; it lives until the process ends.
    static std::mutex mutex;
    static std::shared_ptr<Connection> bus;
    std::lock_guard lock(mutex);
    if (!bus) bus = open(findSessionBusAddress());
    return bus;
}

std::shared_ptr<Connection> Connection::open(std::string_view address,
                                             std::chrono::milliseconds timeout) {
    Transport transport = Transport::connect(address);
    AuthClient::Options options{::getuid(), transport.local(),
                                systemCookieTools(authHomeDirectory())};
    AuthResult auth = authenticate(transport, options, timeout);
    auto connection =
        std::make_shared<Connection>(Key(), std::move(transport), auth.unixFd, timeout);
    connection->start(std::move(auth.leftover));
    try {
        Message reply =
            connection->call(BusDaemon::kName, BusDaemon::kPath, "org.freedesktop.DBus.Hello", 0);
        BodyReader name = reply.reader();
        if (name.peekSignature() != "s") throw Error("dbus: unexpected reply to Hello");
        connection->uniqueName_ = name.readString();
    } catch (...) {
        connection->close();
        throw;
    }
    return connection;
}

Connection::Connection(Key, Transport transport, bool unixFd, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)),
      unixFd_(unixFd),
      timeout_(timeout),
      kick_(makeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
      timer_(makeFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd")) {}

Connection::~Connection() {
    close();
    if (reader_.joinable()) reader_.join();
}

void Connection::start(std::string leftover) {
    if (!leftover.empty()) {
        buffer_ = SharedBytes(std::max(kReadChunk, leftover.size()));
        std::memcpy(buffer_.data(), leftover.data(), leftover.size());
        end_ = leftover.size();
        dispatchBuffered();
    }
    reader_ = std::thread([this] { readerLoop(); });
}

Connection::SocketState Connection::socketState() const {
    std::lock_guard lock(mutex_);
    return SocketState{holder_, wanting_};
}

bool Connection::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void Connection::close() {
    end(kClosedByUser, Ending::ByBus);
    // Wakes a thread blocked reading; it finds the connection ended.
    transport_.shutdown();
}

void Connection::kickReader() {
    uint64_t one = 1;
    (void)!::write(kick_.get(), &one, sizeof one);
}

void Connection::armTimer(std::chrono::nanoseconds delay) {
    itimerspec spec{};
    spec.it_value.tv_sec = delay.count() / 1'000'000'000;
    spec.it_value.tv_nsec = std::max<long>(delay.count() % 1'000'000'000, 1);
    ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    timerArmed_ = true;
}

bool Connection::keepsIt() const {
    return holder_ == Holder::Kept && keeper_ == std::this_thread::get_id();
}

template <class Done>
bool Connection::acquire(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                         bool* late) {
    ++wanting_;
    bool got = false;
    for (;;) {
        if (ended_ || done()) break;
        if (holder_ == Holder::None || holder_ == Holder::Kept) {
            holder_ = Holder::Consumer;
            got = true;
            break;
        }
        if (holder_ == Holder::Reader && !kicked_) {
            kicked_ = true;
            kickReader();
        }
        if (!deadline) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            *late = !done();
            if (*late) break;
        }
    }
    --wanting_;
    // Done without the socket, perhaps just after the reader thread handed it over for us.
    if (!got) unattended();
    return got;
}

template <class Done>
void Connection::readUntil(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                           bool keep) {
    bool holding = false;
    bool late = false;
    while (!done()) {
        // Nothing more comes once the connection has ended (a queue that nobody closes).
        if (ended_ || late) break;
        if (!holding && !(holding = acquire(lock, done, deadline, &late))) continue;
        lock.unlock();
        late = !readOnce(deadline, true);
        lock.lock();
    }
    if (!holding) return;
    if (keep && wanting_ == 0 && !ended_) {
        holder_ = Holder::Kept;
        keeper_ = std::this_thread::get_id();
    } else {
        release(lock);
    }
}

void Connection::release(std::unique_lock<std::mutex>&) {
    holder_ = Holder::None;
    if (wanting_ > 0) {
        changed_.notify_all();
    } else {
        unattended();
    }
}

void Connection::letGo() {
    std::unique_lock lock(mutex_);
    if (keepsIt()) release(lock);
}

void Connection::unattended() {
    if (ended_ || holder_ != Holder::None || wanting_ > 0) return;
    // The timer is armed at most once per hand-over time however often the socket changes
    // hands; the reader thread looks at lastRelease_ when it fires.
    lastRelease_ = Clock::now();
    if (!timerArmed_) armTimer(kHandOver);
}

void Connection::readerLoop() {
    // However the thread leaves, it no longer holds the socket, so no consumer waits for it.
    struct LetGo {
        Connection& c;
        ~LetGo() {
            {
                std::lock_guard lock(c.mutex_);
                if (c.holder_ != Holder::Reader) return;
                c.holder_ = Holder::None;
            }
            c.changed_.notify_all();
        }
    } letGo{*this};
    // Without this thread nobody would read the socket while the program is busy: end instead.
    auto pollFailed = [this] { end(systemErrorText("poll", errno), Ending::ByFault); };
    pollfd offDuty[2] = {{timer_.get(), POLLIN, 0}, {kick_.get(), POLLIN, 0}};
    uint64_t count;
    for (;;) {
        // Off duty: sleep until no consumer has read for a while, or the end.
        if (::poll(offDuty, 2, -1) < 0 && errno != EINTR) return pollFailed();
        (void)!::read(kick_.get(), &count, sizeof count);
        {
            std::unique_lock lock(mutex_);
            if (ended_) return;
            if (::read(timer_.get(), &count, sizeof count) != sizeof count) continue;
            timerArmed_ = false;
            if (holder_ != Holder::None || wanting_ > 0) continue;  // a consumer reads or keeps
            auto idle = Clock::now() - lastRelease_;
            if (idle < kHandOver) {
                // Released again since the timer was set: wait out the rest.
                armTimer(kHandOver - idle);
                continue;
            }
            holder_ = Holder::Reader;
        }
        // On duty: read until a consumer asks for the socket back.
        for (;;) {
            int watch = watch_.load(std::memory_order_relaxed);
            pollfd onDuty[3] = {
                {transport_.fd(), POLLIN, 0}, {kick_.get(), POLLIN, 0}, {watch, 0, 0}};
            if (::poll(onDuty, watch >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return pollFailed();
            if (watch >= 0 && onDuty[2].revents) hungUp(watch);
            if (onDuty[1].revents) {
                (void)!::read(kick_.get(), &count, sizeof count);
                std::unique_lock lock(mutex_);
                kicked_ = false;
                if (ended_) return;
                if (wanting_ > 0) {
                    release(lock);
                    break;
                }
            }
            if (onDuty[0].revents) {
                readOnce({}, false);
                std::unique_lock lock(mutex_);
                if (ended_) return;
            }
        }
    }
}

void Connection::makeRoom() {
    if (!buffer_) {
        buffer_ = SharedBytes(kReadChunk);
        begin_ = end_ = 0;
    }
    size_t have = end_ - begin_;
    // Where no message of this block is read any more, its bytes are free again.
    bool sole = buffer_.sole();
    if (have == 0 && sole) begin_ = end_ = 0;
    size_t need = kFixedHeaderLength;
    if (have >= kFixedHeaderLength)
        need = frameLength(std::string_view(buffer_.data() + begin_, kFixedHeaderLength));
    size_t capacity = buffer_.capacity();
    bool fits = need <= capacity - begin_;
    if (fits && capacity - end_ >= std::min(kLeastRoom, need - std::min(need, have))) return;
    if (sole && need <= capacity) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, have);
    } else {
        // A message larger than the block gets one of its own size; a block that messages still
        // point into is left to them.
        SharedBytes fresh(std::max(kReadChunk, need));
        if (have > 0) std::memcpy(fresh.data(), buffer_.data() + begin_, have);
        buffer_ = std::move(fresh);
    }
    begin_ = 0;
    end_ = have;
}

bool Connection::readOnce(const Deadline& deadline, bool mayWait) {
    try {
        makeRoom();
        std::optional<size_t> got;
        for (;;) {
            // After a read that left the socket empty, try no read that is known to come back
            // empty: sleep in poll first.
            if (!drained_ || !mayWait) {
                got =
                    transport_.receiveNow(buffer_.data() + end_, buffer_.capacity() - end_, &fds_);
                if (got) break;
                if (!mayWait) return true;
            }
            drained_ = false;
            if (!sleepOnSocket(false, deadline)) return false;
        }
        if (*got == 0) {
            end(end_ == begin_ ? "EOF" : "unexpected EOF", Ending::ByBus);
            return true;
        }
        // Less than there was room for: the socket had no more just now.
        drained_ = *got < buffer_.capacity() - end_;
        end_ += *got;
        dispatchBuffered();
    } catch (const std::exception& e) {
        // Bytes we could not take, fds cut short, a poll that failed: our end, not the bus's.
        end(e.what(), Ending::ByFault);
    }
    return true;
}

bool Connection::sleepOnSocket(bool forRoom, const Deadline& deadline) {
    int timeout = -1;  // a wait for a signal has no deadline, so idle costs no wake-up
    if (deadline) {
        timeout = millisecondsUntil(*deadline);
        if (timeout == 0) return false;
    }
    int watch = watch_.load(std::memory_order_relaxed);
    Transport::Ready ready = forRoom ? transport_.waitForOutput(timeout, watch)
                                     : transport_.waitForInput(timeout, watch);
    if (ready == Transport::Ready::TimedOut) return false;
    if (ready == Transport::Ready::Watch) hungUp(watch);
    return true;
}

void Connection::watchHangUp(int fd, std::function<void()> onHangUp) {
    {
        std::lock_guard lock(mutex_);
        onHangUp_ = std::move(onHangUp);
        watch_.store(fd, std::memory_order_relaxed);
    }
    // On duty, the reader thread sleeps in a poll that does not hold fd yet.
    kickReader();
}

void Connection::hungUp(int fd) {
    std::function<void()> onHangUp;
    {
        std::lock_guard lock(mutex_);
        if (watch_.load(std::memory_order_relaxed) != fd) return;  // replaced meanwhile
        watch_.store(-1, std::memory_order_relaxed);
        onHangUp = std::move(onHangUp_);
        onHangUp_ = nullptr;
    }
    if (onHangUp) onHangUp();
}

void Connection::dispatchBuffered() {
    while (end_ - begin_ >= kFixedHeaderLength) {
        std::string_view rest(buffer_.data() + begin_, end_ - begin_);
        size_t length = frameLength(rest.substr(0, kFixedHeaderLength));
        if (rest.size() < length) break;
        std::string_view whole = rest.substr(0, length);
        begin_ += length;
        std::optional<Message> message;
        try {
            message = decodeMessageHeader(buffer_, whole);
        } catch (const Error&) {
            // A message that fails validation is skipped; the stream is still in step.
            continue;
        }
        try {
            checkOnArrival(*message, takeFds(message->unixFds));
        } catch (const Error& e) {
            // Its caller learns why, rather than waiting for ever; anything else is skipped.
            failReply(*message, e.what());
            continue;
        }
        dispatch(std::move(*message));
    }
    if (begin_ == end_) {
        // Fds that no message claimed came with bytes already dispatched: the next message's
        // own come with its first byte, which is not in yet.
        if (!fds_.empty()) fds_.clear();
    }
    if (buffer_.capacity() > 4 * kReadChunk && end_ - begin_ < kReadChunk) {
        // After a huge message, give its room back (to the system, once its reader is done).
        SharedBytes smaller(kReadChunk);
        std::memcpy(smaller.data(), buffer_.data() + begin_, end_ - begin_);
        buffer_ = std::move(smaller);
        end_ -= begin_;
        begin_ = 0;
    }
}

std::vector<Fd> Connection::takeFds(uint32_t count) {
    // Each message takes its own fds, in order, from those received: the kernel hands a send's
    // fds over with its first byte, so by the time a message is whole its own are all in. One
    // that declares more than came takes what there is and fails its check.
    std::vector<Fd> own;
    if (count == 0 || fds_.empty()) return own;
    size_t n = std::min<size_t>(count, fds_.size());
    own.assign(std::make_move_iterator(fds_.begin()), std::make_move_iterator(fds_.begin() + n));
    fds_.erase(fds_.begin(), fds_.begin() + n);
    return own;
}

void Connection::failReply(const Message& reply, const std::string& why) {
    if (reply.type != MessageType::MethodReturn && reply.type != MessageType::Error) return;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const auto& p) { return p.first == *reply.replySerial; });
        if (it == pending_.end()) return;
        it->second->error = why;
        it->second->done = true;
        pending_.erase(it);
    }
    changed_.notify_all();
}

void Connection::forget(uint32_t serial) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const auto& p) { return p.first == serial; });
    if (it != pending_.end()) pending_.erase(it);
}

bool Connection::finishUnsent(Clock::time_point deadline) {
    while (!unsent_.empty()) {
        unsent_.erase(0, transport_.sendNow(unsent_));
        if (unsent_.empty()) break;
        // Waiting for room may take long: the socket is not left unread meanwhile.
        letGo();
        if (!sleepOnSocket(true, deadline)) return false;
    }
    return true;
}

template <class Encode, class Late>
uint32_t Connection::sendCall(const Encode& encode, PendingCall* pending,
                              Clock::time_point deadline, const Late& late) {
    // Serials are taken and messages written in one turn, so serials rise on the wire.
    SendTurn turn(*this, deadline);
    if (!turn.held()) throw late();
    uint32_t serial = nextSerial_++;
    if (nextSerial_ == 0) nextSerial_ = 1;
    std::string bytes = encode(serial);
    {
        // Registered before the bytes leave, so no reader can miss the reply.
        std::lock_guard lock(mutex_);
        if (ended_) throw Error(kClosedByUser);
        if (pending) pending_.emplace_back(serial, pending);
    }
    try {
        size_t sent = 0;
        if (finishUnsent(deadline)) {
            sent = transport_.sendNow(bytes);
            if (sent < bytes.size()) {
                unsent_.assign(bytes, sent);
                if (finishUnsent(deadline)) return serial;
                // Not begun: it never goes. Begun: the next send finishes it.
                if (sent == 0) unsent_.clear();
            } else {
                return serial;
            }
        }
        forget(serial);
        throw late();
    } catch (const Error& e) {
        forget(serial);
        // A daemon that has closed the connection refuses our bytes before its end of stream is
        // read: the end is the bus's all the same.
        if (transport_.peerHungUp()) end(e.what(), Ending::ByBus);
        throw;
    } catch (...) {
        forget(serial);
        throw;
    }
}

template <class Encode>
void Connection::sendAnswer(const Encode& encode) {
    SendTurn turn(*this, std::nullopt);
    if (!turn.held()) return;
    try {
        if (!unsent_.empty()) unsent_.erase(0, transport_.sendNow(unsent_));
        if (!unsent_.empty()) return;
        uint32_t serial = nextSerial_++;
        if (nextSerial_ == 0) nextSerial_ = 1;
        std::string bytes = encode(serial);
        size_t sent = transport_.sendNow(bytes);
        // Begun, it must end: the rest goes before the next message.
        if (sent > 0 && sent < bytes.size()) unsent_.assign(bytes, sent);
    } catch (const Error&) {
        // The peer or the connection went away; the reader learns of it on its next read.
    }
}

Message Connection::call(std::string_view destination, std::string_view path,
                         std::string_view method, uint8_t flags, const std::vector<Value>& args) {
    size_t dot = method.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size())
        throw Error("dbus: invalid method name " + std::string(method));
    auto encode = [&](uint32_t serial) {
        return encodeMethodCall(serial, destination, path, method.substr(0, dot),
                                method.substr(dot + 1), flags, args);
    };
    // A reply that never comes (a peer frozen or stopped) must not hold the program for ever,
    // and neither must a daemon that stops reading us.
    Clock::time_point deadline = Clock::now() + timeout_;
    auto late = [&] {
        // Whom it waited for, so that a user can find a frozen player.
        std::string text = "dbus: no reply within " + durationText(timeout_);
        if (!destination.empty()) text += " from " + std::string(destination);
        return Error(text + " (" + std::string(method) + ")");
    };
    if (flags & flags::kNoReplyExpected) {
        sendCall(encode, nullptr, deadline, late);
        return {};
    }
    PendingCall pending;
    uint32_t serial = sendCall(encode, &pending, deadline, late);
    {
        std::unique_lock lock(mutex_);
        // A call made while this thread keeps the socket reads on it and keeps it again.
        bool keep = keepsIt();
        try {
            readUntil(
                lock, [&] { return pending.done; }, deadline, keep);
        } catch (...) {
            lock.unlock();
            forget(serial);
            throw;
        }
        if (!pending.done) {
            lock.unlock();
            forget(serial);  // a late reply is dropped
            throw late();
        }
    }
    if (!pending.error.empty()) throw Error(pending.error);
    if (pending.reply.type == MessageType::Error) {
        BodyReader args = pending.reply.reader();
        if (args.peekType() == 's') throw Error(std::string(args.readString()));
        throw Error(std::string(pending.reply.errorName));
    }
    return std::move(pending.reply);
}

std::optional<Signal> Connection::takeFrom(SignalQueue& queue) {
    std::optional<Signal> signal;
    std::unique_lock lock(mutex_);
    // A signal once taken is kept, however often the condition is asked again. The socket is
    // kept with it, for the calls the signal causes.
    readUntil(
        lock,
        [&] {
            if (!signal) signal = queue.tryTake();
            return signal || queue.closed();
        },
        {}, true);
    if (!signal && keepsIt()) release(lock);
    if (!signal && !fault_.empty()) throw Error(fault_);
    return signal;
}

std::shared_ptr<SignalQueue> Connection::registerSignalQueue() {
    auto queue = std::make_shared<SignalQueue>();
    std::lock_guard lock(mutex_);
    // A replaced queue would never be closed, and its consumer would wait for ever.
    if (queue_) throw Error("dbus: a signal queue is registered already");
    // Attached even after the end, so that its take tells how the connection ended.
    queue->attach(weak_from_this());
    if (ended_) {
        queue->close();
    } else {
        queue_ = queue;
    }
    return queue;
}

std::shared_ptr<const MatchRule> Connection::subscribe(MatchRule rule) {
    auto shared = std::make_shared<const MatchRule>(std::move(rule));
    std::lock_guard lock(mutex_);
    rules_.push_back(shared);
    return shared;
}

void Connection::unsubscribe(const std::shared_ptr<const MatchRule>& rule) {
    std::lock_guard lock(mutex_);
    std::erase(rules_, rule);
}

void Connection::dispatch(Message message) {
    switch (message.type) {
        case MessageType::MethodReturn:
        case MessageType::Error: {
            if (!message.replySerial) return;
            {
                std::lock_guard lock(mutex_);
                auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) {
                    return p.first == *message.replySerial;
                });
                if (it == pending_.end()) return;  // nobody waits for it: dropped
                it->second->reply = std::move(message);
                it->second->done = true;
                pending_.erase(it);
            }
            changed_.notify_all();
            return;
        }
        case MessageType::Signal:
            queueSignal(message);
            return;
        case MessageType::MethodCall:
            answerPeer(message);
            return;
        case MessageType::Invalid:
            return;
    }
}

void Connection::queueSignal(const Message& signal) {
    {
        std::lock_guard lock(mutex_);
        if (!queue_) return;
        auto rule = std::find_if(rules_.begin(), rules_.end(),
                                 [&](const auto& r) { return r->matches(signal); });
        // What none of our rules stands for is not kept at all, whoever sent it.
        if (rule == rules_.end()) return;
        queue_->push(Signal(*rule, BusDaemon::NameOwnerChanged(signal)));
    }
    changed_.notify_all();
}

void Connection::answerPeer(const Message& call) {
    if (call.flags & flags::kNoReplyExpected) return;
    std::string_view iface = call.interface;
    std::string_view member = call.member;
    bool peer = iface.empty() || iface == "org.freedesktop.DBus.Peer";
    bool introspectable = iface.empty() || iface == "org.freedesktop.DBus.Introspectable";
    if (peer && member == "Ping") {
        sendAnswer([&](uint32_t serial) { return encodeMethodReturn(serial, call, {}); });
    } else if (peer && member == "GetMachineId") {
        std::string id = machineId();
        sendAnswer([&](uint32_t serial) {
            return id.empty() ? encodeErrorReply(serial, call, "org.freedesktop.DBus.Error.Failed",
                                                 "no machine id")
                              : encodeMethodReturn(serial, call, {Value::string(id)});
        });
    } else if (introspectable && member == "Introspect") {
        sendAnswer([&](uint32_t serial) {
            return encodeMethodReturn(serial, call, {Value::string(kIntrospection)});
        });
    } else if (!peer && !introspectable) {
        std::string text = "No such interface \"" + std::string(iface) + "\" at object path \"" +
                           echoedPath(call.path) + "\"";
        sendAnswer([&](uint32_t serial) {
            return encodeErrorReply(serial, call, "org.freedesktop.DBus.Error.UnknownInterface",
                                    text);
        });
    } else {
        std::string text = "Unknown method \"" + std::string(member) + "\" or interface \"" +
                           std::string(iface) + "\" at object path \"" + echoedPath(call.path) +
                           "\"";
        sendAnswer([&](uint32_t serial) {
            return encodeErrorReply(serial, call, "org.freedesktop.DBus.Error.UnknownMethod", text);
        });
    }
}

void Connection::end(const std::string& reason, Ending how) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        if (how == Ending::ByFault) fault_ = reason;
        for (auto& [serial, call] : pending_) {
            call->error = reason;
            call->done = true;
        }
        pending_.clear();
        // Closed under the lock, so a consumer never sees the end without the closed queue.
        if (queue_) queue_->close();
        queue_.reset();
    }
    changed_.notify_all();
    kickReader();
}

}  // namespace dbus
