// The connection: opened and greeted, its calls, what its holder reads dispatched, its end
//
// A connection is six rooms, each with its design at its head:
// - socket_handoff.cpp: the threads, and who reads the socket when;
// - input_buffer.h: what is read, framed into messages without I/O, read in place;
// - sender.h and outgoing_queue.h: the writing side, which never waits, and what waits to be
//   sent, calls and answers in one queue; prepared_call.h: a call encoded once, stamped with
//   its serial and flags at each send;
// - peer_answers.h: what peers' calls are answered;
// - signal_queue.h: the signals that our rules stand for, as the program takes them;
// - this file: opening, a call's whole way (sent, waited for, its reply given), the takes, the
//   replies, signals and calls that the holder reads handed on, and the end.
//
// The locks and their order are told where they are declared, in connection.h.

#include "dbus/connection.h"

#include <unistd.h>

#include <algorithm>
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
    : transport_(std::move(transport)), unixFd_(unixFd), timeout_(timeout) {}

Connection::~Connection() {
    // Ends the reader thread, which handoff_ then joins.
    close();
}

void Connection::start(std::string_view leftover) {
    // What the authentication read past its end: read before any other thread may read.
    input_.append(leftover);
    InputBuffer::Framed framed;
    while (input_.next(framed)) dispatch(framed);
    handoff_.start(*this);
}

Connection::SocketState Connection::socketState() const {
    Lock lock(mutex_);
    return handoff_.state(lock);
}

bool Connection::ended() const {
    Lock lock(mutex_);
    return handoff_.ended(lock);
}

void Connection::close() {
    end(kClosedByUser, Ending::ByBus);
    // Wakes a thread blocked reading; it finds the connection ended.
    transport_.shutdown();
}

// What the holder reads: replies to the calls that wait for them, signals into the queue, calls
// from peers answered.

Connection::Read Connection::readNow() {
    InputBuffer::Room room = input_.room();
    std::optional<size_t> got = transport_.receiveNow(room.data, room.size, room.fds);
    if (!got) return Read::Nothing;
    if (*got == 0) {
        // Nothing more comes; the holder stops at the end.
        end(input_.pending() == 0 ? "EOF" : "unexpected EOF", Ending::ByBus);
        return Read::Some;
    }
    // Less than there was room for: the socket had no more just now.
    Read read = *got < room.size ? Read::All : Read::Some;
    input_.received(*got);
    // The last message read is given up with `framed`, before the next read looks for room.
    InputBuffer::Framed framed;
    while (input_.next(framed)) dispatch(framed);
    return read;
}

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
    handoff_.changed();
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
    handoff_.changed();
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
        Lock lock(mutex_);
        if (!handoff_.end(lock)) return;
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
    handoff_.wakeAll();
}

// Sending.

void Connection::wakeWaiters() {
    // Taken and let go, so that a waiter that has just found its bytes not gone is asleep in the
    // hand-off's wait before the notification.
    { std::lock_guard lock(mutex_); }
    handoff_.changed();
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
                Lock lock(mutex_);
                if (handoff_.ended(lock)) throw Error(kClosedByUser);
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

Message Connection::finish(const Sender::Sent& sent, PendingCall* pending,
                           Clock::time_point deadline, const PreparedCall& call) {
    // Without a reply to wait for, the call is done once its bytes have gone.
    auto done = [&] { return pending ? pending->done : sender_.gone() >= sent.seq; };
    {
        Lock lock(mutex_);
        // A call made while this thread keeps the socket reads on it and keeps it again.
        bool keep = handoff_.keepsIt(lock);
        try {
            handoff_.readUntil(lock, *this, done, deadline, keep);
        } catch (...) {
            lock.unlock();
            abandon(sent);
            throw;
        }
        if (!done()) {
            std::string why = handoff_.ended(lock) ? endReason_ : std::string();
            lock.unlock();
            abandon(sent);  // a late reply is dropped
            if (!why.empty()) throw Error(why);
            throw late(call);
        }
    }
    if (!pending) return {};
    if (!pending->error.empty()) throw Error(pending->error);
    if (pending->reply.type == MessageType::Error) {
        BodyReader args = pending->reply.reader();
        std::string name(pending->reply.errorName);
        if (args.peekType() == 's') throw Error(std::string(args.readString()), std::move(name));
        throw Error(name, name);
    }
    return std::move(pending->reply);
}

std::optional<Signal> Connection::takeFrom(SignalQueue& queue) {
    std::optional<Signal> signal;
    Lock lock(mutex_);
    // A signal once taken is kept, however often the condition is asked again. The socket is
    // kept with it, for the calls the signal causes.
    handoff_.readUntil(
        lock, *this,
        [&] {
            if (!signal) signal = queue.tryTake();
            return signal || queue.closed();
        },
        {}, true);
    if (!signal && handoff_.keepsIt(lock)) handoff_.release(lock);
    if (!signal && faulted_) throw Error(endReason_);
    return signal;
}

std::shared_ptr<SignalQueue> Connection::registerSignalQueue() {
    auto queue = std::make_shared<SignalQueue>();
    Lock lock(mutex_);
    // A replaced queue would never be closed, and its consumer would wait for ever.
    if (queue_) throw Error("dbus: a signal queue is registered already");
    // Attached even after the end, so that its take tells how the connection ended.
    queue->attach(weak_from_this());
    if (handoff_.ended(lock)) {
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
