// The connection: opened and greeted, its calls, what its holder reads dispatched, its end
//
// A connection is six rooms, each with its design at its head:
// - socket_handoff.cpp: the threads, and who reads the socket when; the waits of calls and
//   takes;
// - input_buffer.h: what is read, framed into messages without I/O, read in place;
// - sender.h and outgoing_queue.h: the writing side, which never waits, and what waits to be
//   sent, calls and answers in one queue; prepared_call.h: a call encoded once, stamped with
//   its serial and flags at each send;
// - peer_answers.h: what peers' calls are answered;
// - signal_queue.h: the signals that our rules stand for, as the program takes them;
// - this file: opening, the calls sent, the replies, signals and calls that the holder reads
//   handed on, and the end.
//
// The locks, in the order they are taken: the sender's (the serials and the outgoing queue), then
// mutex_ (the hand-off's state, the calls waiting, the rules and the queue), then the signal
// queue's own. No lock is held across a wait in poll, and the sender's only across sends that do
// not wait.

#include "dbus/connection.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "dbus/address.h"
#include "dbus/auth_exchange.h"
#include "dbus/bus_names.h"
#include "dbus/error.h"
#include "dbus/message_encoder.h"
#include "dbus/peer_answers.h"

namespace dbus {

namespace {

constexpr const char* kClosedByUser = "dbus: connection closed by user";

Fd makeFd(int fd, const char* what) {
    if (fd < 0) throw Error(systemErrorText(what, errno));
    return Fd(fd);
}

}  // namespace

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
    connection->start(auth.leftover);
    try {
        Message reply = connection->call(bus::kName, bus::kPath, "org.freedesktop.DBus.Hello", 0);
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
      timer_(makeFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd")),
      wake_(makeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {}

Connection::~Connection() {
    close();
    if (reader_.joinable()) reader_.join();
}

void Connection::start(std::string_view leftover) {
    // What the authentication read past its end: read before any other thread may read.
    input_.append(leftover);
    InputBuffer::Framed framed;
    while (input_.next(framed)) dispatch(framed);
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

// What the holder reads: replies to the calls that wait for them, signals into the queue, calls
// from peers answered.

void Connection::dispatch(InputBuffer::Framed& framed) {
    Message& message = framed.message;
    if (framed.outcome == InputBuffer::Framed::BadHeader) return;
    bool reply = message.type == MessageType::MethodReturn || message.type == MessageType::Error;
    if (framed.outcome == InputBuffer::Framed::BadBody) {
        // Its caller learns why, rather than waiting for ever; anything else is skipped.
        if (reply) deliverReply(message, &framed.error);
        return;
    }
    if (reply) return deliverReply(message, nullptr);
    if (message.type == MessageType::Signal) return queueSignal(message);
    if (message.type == MessageType::MethodCall) return answerPeer(message);
}

void Connection::deliverReply(Message& reply, std::string* error) {
    if (!reply.replySerial) return;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const auto& p) { return p.first == *reply.replySerial; });
        if (it == pending_.end()) return;  // nobody waits for it: dropped
        if (error) {
            it->second->error = std::move(*error);
        } else {
            it->second->reply = std::move(reply);
        }
        it->second->done = true;
        pending_.erase(it);
    }
    changed_.notify_all();
}

void Connection::queueSignal(const Message& signal) {
    {
        std::lock_guard lock(mutex_);
        if (!queue_) return;
        auto rule = std::find_if(rules_.begin(), rules_.end(),
                                 [&](const auto& r) { return r->matches(signal); });
        // What none of our rules stands for is not kept at all, whoever sent it.
        if (rule == rules_.end()) return;
        queue_->push(Signal(*rule, nameOwnerChangeOf(signal)));
    }
    changed_.notify_all();
}

void Connection::answerPeer(const Message& call) {
    std::string answer = answerToPeer(call);
    if (answer.empty()) return;
    bool moved = false;
    try {
        // Beyond the queue's bound it is dropped: a peer gets no reply, which D-Bus allows.
        sender_.send(
            OutgoingQueue::Kind::Answer,
            [&](uint32_t serial) {
                setSerial(answer.data(), serial);
                return std::string_view(answer);
            },
            [](uint32_t) {}, &moved);
    } catch (const Error&) {
        // The peer or the connection went away; the holder learns of it on its next read.
    }
    if (moved) wakeWaiters();
}

void Connection::end(const std::string& reason, Ending how) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        endReason_ = reason;
        faulted_ = how == Ending::ByFault;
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

// Sending.

void Connection::wakeWaiters() {
    // Taken and let go, so that a waiter that has just found its bytes not gone is asleep on
    // changed_ before the notification.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void Connection::flush() {
    try {
        if (sender_.flush()) wakeWaiters();
    } catch (const Error& e) {
        sendFailed(e);
    }
}

void Connection::sendFailed(const Error& e) {
    // A daemon that has closed the connection refuses our bytes before its end of stream is
    // read: the end is the bus's all the same. Any other send error is ours.
    end(e.what(), transport_.peerHungUp() ? Ending::ByBus : Ending::ByFault);
}

template <class Encode>
Sender::Sent Connection::send(const Encode& encode, PendingCall* pending) {
    bool moved = false;
    uint32_t registered = 0;
    try {
        Sender::Sent sent = sender_.send(
            OutgoingQueue::Kind::Call, encode,
            [&](uint32_t serial) {
                // Registered before the bytes leave, so no reader can miss the reply.
                std::lock_guard lock(mutex_);
                if (ended_) throw Error(kClosedByUser);
                if (pending) pending_.emplace_back(registered = serial, pending);
            },
            &moved);
        if (moved) wakeWaiters();
        return sent;
    } catch (const Error& e) {
        if (registered != 0) forget(registered);
        // A daemon that hung up ends the connection; a call that failed on its own (after the
        // end, say) fails alone.
        if (transport_.peerHungUp()) end(e.what(), Ending::ByBus);
        throw;
    } catch (...) {
        if (registered != 0) forget(registered);
        throw;
    }
}

void Connection::abandon(const Sender::Sent& sent) {
    if (sender_.withdraw(sent.seq)) wakeWaiters();
    forget(sent.serial);
}

void Connection::forget(uint32_t serial) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const auto& p) { return p.first == serial; });
    if (it != pending_.end()) pending_.erase(it);
}

Error Connection::late(const PreparedCall& call) const {
    // Whom it waited for, so that a user can find a frozen player.
    std::string text = "dbus: no reply within " + durationText(timeout_);
    if (!call.destination().empty()) text += " from " + call.destination();
    return Error(text + " (" + call.method() + ")");
}

Message Connection::call(std::string_view destination, std::string_view path,
                         std::string_view method, uint8_t flags, const std::vector<Value>& args) {
    PreparedCall prepared(destination, path, method, args);
    return call(prepared, flags);
}

Message Connection::call(PreparedCall& call, uint8_t flags) {
    // A reply that never comes (a peer frozen or stopped) must not hold the program for ever,
    // and neither must a daemon that stops reading us.
    Clock::time_point deadline = Clock::now() + timeout_;
    auto stamp = [&](uint32_t serial) { return call.stamp(serial, flags); };
    if (flags & flags::kNoReplyExpected)
        return finish(send(stamp, nullptr), nullptr, deadline, call);
    PendingCall pending;
    return finish(send(stamp, &pending), &pending, deadline, call);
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

}  // namespace dbus
