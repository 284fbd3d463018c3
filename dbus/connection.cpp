// Who reads the socket
//
// One thread at a time reads the socket: the holder (holder_). It is nobody (None), a consumer
// (a thread of the program inside call() or takeFrom(), waiting for its reply or for a signal)
// or the connection's reader thread (Reader). Only the holder calls readOnce(), and it
// dispatches whatever it reads: replies to the calls that wait for them, signals into the
// queue, calls from peers answered.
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
//   socket it becomes the holder. If the reader thread holds it, it asks for it back once
//   (kicked_, a write to the eventfd kick_) and waits on changed_; if another consumer holds
//   it, it waits on changed_ for the release. It leaves when it holds the socket, when what it
//   waits for has come (read by another holder), or at the end.
// - release (a consumer is done): nobody holds the socket. If consumers want it they are woken
//   and one takes it; else the socket is unattended.
// - unattended (nobody holds, nobody wants): lastRelease_ is now, and the timerfd timer_ is
//   armed for kHandOver unless it is armed already, so it is set at most once per kHandOver
//   however often the socket changes hands. A consumer that leaves acquire() without the socket
//   goes through here too, since a release may have skipped it while it still wanted.
// - the timer fires (the reader thread, off duty, polls timer_ and kick_): if somebody holds or
//   wants the socket, nothing happens (their release arms the timer again); if the last release
//   is less than kHandOver ago, the timer is armed for the rest; else the reader thread becomes
//   the holder.
// - on duty the reader thread polls the socket and kick_, reading as input comes. A kick while
//   a consumer wants: it releases the socket to the consumers and goes off duty.
// - end(): ended_ is set, waiting calls fail, the queue is closed, consumers are woken
//   (changed_) and the reader thread too (kick_). A consumer asleep in poll on the socket wakes
//   by the socket's end: the EOF that ended the connection, or close()'s shutdown.
// - a call's deadline (timeout_ after it was sent): a consumer in a call that waits on changed_
//   wakes at it (wait_until) and leaves acquire(); one that holds the socket polls it for what
//   is left. Either way the call fails, and a holder releases the socket as after any read. A
//   take has no deadline, so a program waiting for a signal sleeps with no timer at all.
// - the hang-up watch (watchHangUp): whoever sleeps in poll on the socket, consumer or reader
//   thread on duty, polls watch_ too, with no events; its report runs the callback on that
//   thread with no lock held, once, and clears watch_. The reader thread off duty does not poll
//   it: whoever takes the socket next does, and a hang-up stays reported until seen.
//
// What that guarantees:
// - Never two readers: holder_ changes only under mutex_, and only the holder reads.
// - Never left unread: every path into "nobody holds, nobody wants" goes through unattended(),
//   and a firing timer either hands the socket to the reader thread or finds a holder, whose
//   release arms it again. Input waits at most about kHandOver, plus a wake-up, for a reader.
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
#include "dbus/error.h"

namespace dbus {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kClosedByUser = "dbus: connection closed by user";
constexpr size_t kReadChunk = 64 * 1024;
// How long the socket may go unattended before the reader thread takes it (see above).
constexpr std::chrono::nanoseconds kHandOver = std::chrono::milliseconds(5);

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

}  // namespace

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
        std::vector<Value> reply =
            connection->call(kBusName, kBusPath, "org.freedesktop.DBus.Hello", 0);
        if (reply.size() != 1 || reply[0].type() != 's')
            throw Error("dbus: unexpected reply to Hello");
        connection->uniqueName_ = reply[0].asString();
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
        capacity_ = std::max(kReadChunk, leftover.size());
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
        std::memcpy(buffer_.get(), leftover.data(), leftover.size());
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
    end(kClosedByUser);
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

template <class Done>
bool Connection::acquire(std::unique_lock<std::mutex>& lock, Done done, const Deadline& deadline,
                         bool* late) {
    ++wanting_;
    bool got = false;
    for (;;) {
        if (ended_ || done()) break;
        if (holder_ == Holder::None) {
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
void Connection::readUntil(std::unique_lock<std::mutex>& lock, Done done,
                           const Deadline& deadline) {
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
    if (holding) release(lock);
}

void Connection::release(std::unique_lock<std::mutex>&) {
    holder_ = Holder::None;
    if (wanting_ > 0) {
        changed_.notify_all();
    } else {
        unattended();
    }
}

void Connection::unattended() {
    if (ended_ || holder_ != Holder::None || wanting_ > 0) return;
    // The timer is armed at most once per hand-over time however often the socket changes
    // hands; the reader thread looks at lastRelease_ when it fires.
    lastRelease_ = std::chrono::steady_clock::now();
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
    auto pollFailed = [this] { end(systemErrorText("poll", errno)); };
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
            if (holder_ != Holder::None || wanting_ > 0) continue;  // a consumer reads
            auto idle = std::chrono::steady_clock::now() - lastRelease_;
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

bool Connection::readOnce(const Deadline& deadline, bool mayWait) {
    try {
        if (!buffer_) {
            capacity_ = kReadChunk;
            buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
        }
        size_t have = end_ - begin_;
        size_t need = kFixedHeaderLength;
        if (have >= kFixedHeaderLength)
            need = frameLength(std::string_view(buffer_.get() + begin_, kFixedHeaderLength));
        if (begin_ > 0 && capacity_ - end_ < kReadChunk) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, have);
            begin_ = 0;
            end_ = have;
        }
        if (need > capacity_ - begin_) {
            // A message larger than the buffer: grow to hold it whole.
            size_t grown = need;
            auto bigger = std::make_unique_for_overwrite<char[]>(grown);
            std::memcpy(bigger.get(), buffer_.get() + begin_, have);
            buffer_ = std::move(bigger);
            capacity_ = grown;
            begin_ = 0;
            end_ = have;
        }
        std::optional<size_t> got;
        while (!(got = transport_.receiveNow(buffer_.get() + end_, capacity_ - end_, &fds_))) {
            if (!mayWait) return true;
            int timeout = -1;  // a wait for a signal has no deadline, so idle costs no wake-up
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) return false;
                timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
            }
            int watch = watch_.load(std::memory_order_relaxed);
            switch (transport_.waitForInput(timeout, watch)) {
                case Transport::Ready::TimedOut:
                    return false;
                case Transport::Ready::Watch:
                    hungUp(watch);
                    break;
                case Transport::Ready::Input:
                    break;
            }
        }
        if (*got == 0) {
            end(have == 0 ? "EOF" : "unexpected EOF");
            return true;
        }
        end_ += *got;
        dispatchBuffered();
    } catch (const std::exception& e) {
        end(e.what());
    }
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
        std::string_view rest(buffer_.get() + begin_, end_ - begin_);
        size_t length = frameLength(rest.substr(0, kFixedHeaderLength));
        if (rest.size() < length) break;
        std::string_view whole = rest.substr(0, length);
        begin_ += length;
        std::optional<Message> message;
        try {
            message = decodeMessageHeader(whole);
        } catch (const Error&) {
            // A message that fails validation is skipped; the stream is still in step.
            continue;
        }
        try {
            // A reply's body is checked in the same pass that decodes it for its caller.
            decodeMessageBody(*message, whole, takeFds(message->unixFds), BodyCheck::DecodeReplies);
        } catch (const Error& e) {
            // Its caller learns why, rather than waiting for ever; anything else is skipped.
            failReply(*message, e.what());
            continue;
        }
        dispatch(std::move(*message));
    }
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Fds that no message claimed came with bytes already dispatched: the next message's
        // own come with its first byte, which is not in yet.
        if (!fds_.empty()) fds_.clear();
    }
    if (capacity_ > 4 * kReadChunk && end_ - begin_ < kReadChunk) {
        // After a huge message, give its room back.
        auto smaller = std::make_unique_for_overwrite<char[]>(kReadChunk);
        std::memcpy(smaller.get(), buffer_.get() + begin_, end_ - begin_);
        buffer_ = std::move(smaller);
        capacity_ = kReadChunk;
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
        auto it = pending_.find(*reply.replySerial);
        if (it == pending_.end()) return;
        it->second->error = why;
        it->second->done = true;
        pending_.erase(it);
    }
    changed_.notify_all();
}

template <class Encode>
uint32_t Connection::send(const Encode& encode, const std::shared_ptr<PendingCall>& pending) {
    // Serials are taken and messages written under one lock, so serials rise on the wire.
    std::lock_guard sendLock(sendMutex_);
    uint32_t serial = nextSerial_++;
    if (nextSerial_ == 0) nextSerial_ = 1;
    std::string bytes = encode(serial);
    {
        // Registered before the bytes leave, so no reader can miss the reply.
        std::lock_guard lock(mutex_);
        if (ended_) throw Error(kClosedByUser);
        if (pending) pending_[serial] = pending;
    }
    try {
        transport_.sendAll(bytes);
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (pending) pending_.erase(serial);
        throw;
    }
    return serial;
}

std::vector<Value> Connection::call(const std::string& destination, const std::string& path,
                                    std::string_view method, uint8_t flags,
                                    const std::vector<Value>& args) {
    size_t dot = method.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size())
        throw Error("dbus: invalid method name " + std::string(method));
    auto encode = [&](uint32_t serial) {
        return encodeMethodCall(serial, destination, path, method.substr(0, dot),
                                method.substr(dot + 1), flags, args);
    };
    if (flags & flags::kNoReplyExpected) {
        send(encode);
        return {};
    }
    // A reply that never comes (a peer frozen or stopped) must not hold the program for ever.
    Deadline deadline = Clock::now() + timeout_;
    auto pending = std::make_shared<PendingCall>();
    uint32_t serial = send(encode, pending);

    {
        std::unique_lock lock(mutex_);
        readUntil(
            lock, [&] { return pending->done; }, deadline);
        if (!pending->done) {
            pending_.erase(serial);  // a late reply is dropped
            lock.unlock();
            throw Error("dbus: no reply within " + durationText(timeout_));
        }
    }
    if (!pending->error.empty()) throw Error(pending->error);

    Message& reply = pending->reply;
    std::vector<Value> values = reply.takeValues();
    if (reply.type == MessageType::Error) {
        if (!values.empty() && values[0].type() == 's') throw Error(values[0].asString());
        throw Error(reply.errorName);
    }
    return values;
}

std::optional<Signal> Connection::takeFrom(SignalQueue& queue) {
    std::optional<Signal> signal;
    std::unique_lock lock(mutex_);
    // A signal once taken is kept, however often the condition is asked again.
    readUntil(lock, [&] {
        if (!signal) signal = queue.tryTake();
        return signal || queue.closed();
    });
    return signal;
}

std::shared_ptr<SignalQueue> Connection::registerSignalQueue(size_t capacity) {
    auto queue = std::make_shared<SignalQueue>(capacity);
    std::lock_guard lock(mutex_);
    // A replaced queue would never be closed, and its consumer would wait for ever.
    if (queue_) throw Error("dbus: a signal queue is registered already");
    if (ended_) {
        queue->close();
    } else {
        queue->attach(weak_from_this());
        queue_ = queue;
    }
    return queue;
}

void Connection::dispatch(Message message) {
    switch (message.type) {
        case MessageType::MethodReturn:
        case MessageType::Error: {
            if (!message.replySerial) return;
            {
                std::lock_guard lock(mutex_);
                auto it = pending_.find(*message.replySerial);
                if (it == pending_.end()) return;  // nobody waits for it: dropped
                it->second->reply = std::move(message);
                it->second->done = true;
                pending_.erase(it);
            }
            changed_.notify_all();
            return;
        }
        case MessageType::Signal: {
            // Only the bus daemon's signals are read past their route (it sets the sender, so
            // no peer can pass for it); a peer's body would cost memory the peer chooses while
            // the program is stalled, for nobody.
            std::string_view body = message.sender == kBusName ? message.body : std::string_view();
            Signal signal(message.sender,
                          routes_.get(message.path, message.interface, message.member),
                          message.signature, static_cast<char>(message.order), body);
            // Fds that came with it close now, before anyone can take it: a queued signal must
            // not pin descriptors.
            message.fds.clear();
            {
                std::lock_guard lock(mutex_);
                if (!queue_) return;
                queue_->push(std::move(signal));
            }
            changed_.notify_all();
            return;
        }
        case MessageType::MethodCall:
            answerPeer(message);
            return;
        case MessageType::Invalid:
            return;
    }
}

void Connection::answerPeer(const Message& call) {
    if (call.flags & flags::kNoReplyExpected) return;
    const std::string& iface = call.interface;
    const std::string& member = call.member;
    Message reply;
    bool peer = iface.empty() || iface == "org.freedesktop.DBus.Peer";
    bool introspectable = iface.empty() || iface == "org.freedesktop.DBus.Introspectable";
    if (peer && member == "Ping") {
        reply = Message::methodReturn(call, {});
    } else if (peer && member == "GetMachineId") {
        std::string id = machineId();
        reply = id.empty() ? Message::errorReply(call, "org.freedesktop.DBus.Error.Failed",
                                                 "no machine id")
                           : Message::methodReturn(call, {Value::string(id)});
    } else if (introspectable && member == "Introspect") {
        reply = Message::methodReturn(call, {Value::string(kIntrospection)});
    } else if (!peer && !introspectable) {
        reply = Message::errorReply(
            call, "org.freedesktop.DBus.Error.UnknownInterface",
            "No such interface \"" + iface + "\" at object path \"" + call.path + "\"");
    } else {
        reply = Message::errorReply(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                    "Unknown method \"" + member + "\" or interface \"" + iface +
                                        "\" at object path \"" + call.path + "\"");
    }
    try {
        send([&](uint32_t serial) {
            reply.serial = serial;
            return reply.encode();
        });
    } catch (const Error&) {
        // The peer or the connection went away; the reader learns of it on its next read.
    }
}

void Connection::end(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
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
