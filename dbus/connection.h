#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dbus/message.h"
#include "dbus/signal_queue.h"
#include "dbus/transport.h"
#include "dbus/value.h"

namespace dbus {

struct PendingCall;

// A connection to a message bus: authenticated, greeted, and read by a thread of its own that
// completes waiting calls, answers peers and delivers signals to the registered queue.
class Connection {
  public:
    // The process's one session bus connection, opened on first use (address search, connect,
    // authenticate, Hello). Later calls return the same connection. Throws dbus::Error.
    static std::shared_ptr<Connection> sessionBus();
    // A new connection to `address`. Throws dbus::Error.
    static std::shared_ptr<Connection> open(std::string_view address);

    struct Key {  // lets open() construct through make_shared while keeping construction private
      private:
        friend class Connection;
        Key() = default;
    };
    Connection(Key, Transport transport, bool unixFd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Calls `method` ("interface.member", split at the last dot) on destination/path and waits,
    // with no time limit, for the reply. Returns the reply's values; throws dbus::Error for an
    // error reply (its first value when that is a string, else its name), after the end
    // ("dbus: connection closed by user"), or with the error that ended the connection while it
    // waited. With flags::kNoReplyExpected it returns at once with no values.
    std::vector<Value> call(const std::string& destination, const std::string& path,
                            std::string_view method, uint8_t flags,
                            const std::vector<Value>& args = {});

    // From now on every received signal goes into the returned queue. On a connection that has
    // ended, the queue is closed at once.
    std::shared_ptr<SignalQueue> registerSignalQueue(size_t capacity);

    const std::string& uniqueName() const { return uniqueName_; }
    bool unixFdEnabled() const { return unixFd_; }
    bool ended() const;

    // Ends the connection as if the bus had closed it; calls waiting fail with
    // "dbus: connection closed by user". The program never does this; tests do.
    void close();

  private:
    void start(std::string leftover);
    void readLoop(std::string leftover);
    void dispatch(Message message);
    void answerPeer(const Message& call);
    void end(const std::string& reason);
    // Gives the message the next serial and writes it; a reply to it goes to `pending`.
    void send(Message& message, const std::shared_ptr<PendingCall>& pending = nullptr);

    Transport transport_;
    bool unixFd_;
    std::string uniqueName_;

    std::mutex sendMutex_;  // serials are taken and messages written under it
    uint32_t nextSerial_ = 1;

    mutable std::mutex stateMutex_;
    std::map<uint32_t, std::shared_ptr<PendingCall>> pending_;
    std::shared_ptr<SignalQueue> queue_;
    bool ended_ = false;
    std::string endReason_;

    std::thread reader_;
};

}  // namespace dbus
