#include "dbus/connection.h"

#include <unistd.h>

#include <exception>
#include <fstream>
#include <future>
#include <sstream>

#include "dbus/address.h"
#include "dbus/auth.h"
#include "dbus/error.h"

namespace dbus {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kClosedByUser = "dbus: connection closed by user";
constexpr size_t kReadChunk = 64 * 1024;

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

}  // namespace

struct PendingCall {
    std::promise<Message> reply;
};

std::shared_ptr<Connection> Connection::sessionBus() {
    // The process has one session bus connection; it lives until the process ends.
    static std::mutex mutex;
    static std::shared_ptr<Connection> bus;
    std::lock_guard lock(mutex);
    if (!bus) bus = open(findSessionBusAddress());
    return bus;
}

std::shared_ptr<Connection> Connection::open(std::string_view address) {
    Transport transport = Transport::connect(address);
    AuthClient::Options options{::getuid(), transport.local(), authHomeDirectory()};
    AuthResult auth = authenticate(transport, options);
    auto connection = std::make_shared<Connection>(Key(), std::move(transport), auth.unixFd);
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

Connection::Connection(Key, Transport transport, bool unixFd)
    : transport_(std::move(transport)), unixFd_(unixFd) {}

Connection::~Connection() {
    close();
    if (reader_.joinable()) reader_.join();
}

void Connection::start(std::string leftover) {
    reader_ = std::thread(
        [this, leftover = std::move(leftover)]() mutable { readLoop(std::move(leftover)); });
}

bool Connection::ended() const {
    std::lock_guard lock(stateMutex_);
    return ended_;
}

void Connection::close() {
    end(kClosedByUser);
    transport_.shutdown();
}

void Connection::send(Message& message, const std::shared_ptr<PendingCall>& pending) {
    // Serials are taken and messages written under one lock, so serials rise on the wire.
    std::lock_guard sendLock(sendMutex_);
    message.serial = nextSerial_++;
    if (nextSerial_ == 0) nextSerial_ = 1;
    {
        // Registered before the bytes leave, so the reader cannot miss the reply.
        std::lock_guard lock(stateMutex_);
        if (ended_) throw Error(kClosedByUser);
        if (pending) pending_[message.serial] = pending;
    }
    try {
        transport_.sendAll(message.encode());
    } catch (...) {
        std::lock_guard lock(stateMutex_);
        if (pending) pending_.erase(message.serial);
        throw;
    }
}

std::vector<Value> Connection::call(const std::string& destination, const std::string& path,
                                    std::string_view method, uint8_t flags,
                                    const std::vector<Value>& args) {
    size_t dot = method.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size())
        throw Error("dbus: invalid method name " + std::string(method));
    Message message = Message::methodCall(destination, path, std::string(method.substr(0, dot)),
                                          std::string(method.substr(dot + 1)), flags, args);

    if (flags & flags::kNoReplyExpected) {
        send(message);
        return {};
    }
    auto pending = std::make_shared<PendingCall>();
    std::future<Message> future = pending->reply.get_future();
    send(message, pending);

    Message reply = future.get();
    if (reply.type == MessageType::Error) {
        std::vector<Value> values;
        try {
            values = reply.values();
        } catch (const Error&) {
        }
        if (!values.empty() && values[0].type() == 's') throw Error(values[0].asString());
        throw Error(reply.errorName);
    }
    return reply.values();
}

std::shared_ptr<SignalQueue> Connection::registerSignalQueue(size_t capacity) {
    auto queue = std::make_shared<SignalQueue>(capacity);
    std::lock_guard lock(stateMutex_);
    if (ended_) {
        queue->close();
    } else {
        queue_ = queue;
    }
    return queue;
}

void Connection::readLoop(std::string leftover) {
    std::string buffer = std::move(leftover);
    size_t start = 0;  // first byte not yet consumed
    std::vector<Fd> fds;
    std::string reason;
    try {
        for (;;) {
            size_t need = kFixedHeaderLength;
            while (buffer.size() - start >= kFixedHeaderLength) {
                std::string_view rest(buffer.data() + start, buffer.size() - start);
                size_t length = frameLength(rest.substr(0, kFixedHeaderLength));
                if (rest.size() < length) {
                    need = length;
                    break;
                }
                // The fds that arrived since the last message travel with the next one to
                // start; the kernel never joins the fds of two sends into one read.
                std::vector<Fd> messageFds = std::move(fds);
                fds.clear();
                try {
                    dispatch(decodeMessage(rest.substr(0, length), std::move(messageFds)));
                } catch (const Error&) {
                    // A message that fails validation is skipped; the stream is still in step.
                }
                start += length;
                need = kFixedHeaderLength;
            }
            // Keep the unread tail at the front so the buffer never grows with the traffic.
            if (start > 0) {
                buffer.erase(0, start);
                start = 0;
            }
            size_t have = buffer.size();
            size_t want = need > have ? need - have : 0;
            size_t chunk = want > kReadChunk ? want : kReadChunk;
            buffer.resize(have + chunk);
            size_t got = transport_.receive(buffer.data() + have, chunk, &fds);
            buffer.resize(have + got);
            if (got == 0) {
                reason = have == 0 ? "EOF" : "unexpected EOF";
                break;
            }
            if (buffer.capacity() > 4 * kReadChunk && buffer.size() < kReadChunk) {
                buffer.shrink_to_fit();
            }
        }
    } catch (const Error& e) {
        reason = e.what();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    end(reason);
}

void Connection::dispatch(Message message) {
    switch (message.type) {
        case MessageType::MethodReturn:
        case MessageType::Error: {
            if (!message.replySerial) return;
            std::shared_ptr<PendingCall> pending;
            {
                std::lock_guard lock(stateMutex_);
                auto it = pending_.find(*message.replySerial);
                if (it == pending_.end()) return;  // nobody waits for it: dropped
                pending = std::move(it->second);
                pending_.erase(it);
            }
            pending->reply.set_value(std::move(message));
            return;
        }
        case MessageType::Signal: {
            std::shared_ptr<SignalQueue> queue;
            {
                std::lock_guard lock(stateMutex_);
                queue = queue_;
            }
            if (!queue) return;
            Signal signal;
            signal.sender = std::move(message.sender);
            signal.path = std::move(message.path);
            signal.name = message.interface + "." + message.member;
            signal.signature = std::move(message.signature);
            signal.byteOrder = static_cast<char>(message.order);
            signal.body = std::move(message.body);
            // Fds that came with it close here: a queued signal must not pin descriptors.
            queue->push(std::move(signal));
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
    } else if (!iface.empty() && iface != "org.freedesktop.DBus.Peer" &&
               iface != "org.freedesktop.DBus.Introspectable") {
        reply = Message::errorReply(
            call, "org.freedesktop.DBus.Error.UnknownInterface",
            "No such interface \"" + iface + "\" at object path \"" + call.path + "\"");
    } else {
        reply = Message::errorReply(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                    "Unknown method \"" + member + "\" or interface \"" + iface +
                                        "\" at object path \"" + call.path + "\"");
    }
    try {
        send(reply);
    } catch (const Error&) {
        // The peer or the connection went away; the reader learns of it on its next read.
    }
}

void Connection::end(const std::string& reason) {
    std::map<uint32_t, std::shared_ptr<PendingCall>> pending;
    std::shared_ptr<SignalQueue> queue;
    {
        std::lock_guard lock(stateMutex_);
        if (ended_) return;
        ended_ = true;
        endReason_ = reason;
        pending.swap(pending_);
        queue = std::move(queue_);
    }
    for (auto& [serial, call] : pending) {
        call->reply.set_exception(std::make_exception_ptr(Error(reason)));
    }
    if (queue) queue->close();
}

}  // namespace dbus
