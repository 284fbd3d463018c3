#pragma once

// Peers for the hostile-peer, fault and load tests, all speaking raw bytes through
// tests/fixtures/dbus_wire.py: a fake bus (fake_bus_server.py) that stands in for the daemon and
// its players on a socket of its own, and a raw player (wire_player.py) on a real daemon. Also
// what the tests read of a running process from /proc.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/fixture.h"
#include "harness/private_bus.h"
#include "harness/process.h"

namespace harness {

// fake_bus_server.py listening on a socket in a fresh temporary directory; `config` is its
// CONFIG_JSON (see the script). It serves one connection and exits when that ends.
class FakeBus {
  public:
    explicit FakeBus(const std::string& config = "{}");

    std::string address() const { return "unix:path=" + socketPath_; }

    // Sends a command and waits (bounded) for its "ok"; false when it did not come.
    bool command(const std::string& line, milliseconds timeout = kWait);
    // Sends a command that answers with a line of its own name ("answers" gives "answers K"),
    // and returns that line; "" when it did not come.
    std::string ask(const std::string& line, milliseconds timeout = kWait);
    // Waits (bounded) for the log line `line`, noting every line on the way; false when it did
    // not come.
    bool waitFor(const std::string& line, milliseconds timeout = kWait);
    // How often "call <what>" has been logged, counting every line that has already arrived.
    int calls(const std::string& what);
    // Every line logged so far, for failure messages.
    std::string log();

    Process& process() { return *proc_; }

  private:
    void note(const std::string& line);
    void drain();

    std::unique_ptr<TempDir> dir_;
    std::string socketPath_;
    std::unique_ptr<Process> proc_;
    std::vector<std::string> log_;
};

// wire_player.py owning `busName` on `bus`; `state` is its STATE_JSON.
class WirePlayer {
  public:
    WirePlayer(const PrivateBus& bus, const std::string& busName, const std::string& state = "{}");

    // Starts writing `count` signals; they go out while the player goes on answering Gets.
    bool startEmit(int count);
    // The same, paced by `peer` (a unique name): each chunk waits until the peer has answered a
    // Ping sent after the one before, so that the daemon never holds more than a chunk or two
    // for it, whatever the machine's load.
    bool startEmit(int count, const std::string& peer);
    // Waits (bounded) until the signals of startEmit are all written.
    bool emitted(milliseconds timeout = kWait);
    // Sends `count` signals that each carry `fdsEach` unix fds, and waits (bounded) until they
    // are out.
    bool emitWithFds(int count, int fdsEach = 1);
    // The Gets received so far; -1 when the player does not answer.
    int gets();
    // Waits (bounded) until the player holds a Get unanswered.
    bool holding(milliseconds timeout = kWait);
    // Answers the Gets held so far, and holds no more; waits (bounded) until it has.
    bool release(milliseconds timeout = kWait);
    // Takes `name` and drops it again, `count` times, each a NameOwnerChanged for whoever listens;
    // waits (bounded) until the daemon has answered the last drop.
    bool churn(const std::string& name, int count, milliseconds timeout);
    // From now on the Metadata holds one array of `shape` (ay, av, aay, as, a(yyyy); a{sv}: that
    // many bytes of entries in the Metadata itself) of about `bytes` bytes between the title and
    // the artist; waits (bounded) until the player has built it.
    bool setBigMetadata(const std::string& shape, size_t bytes, milliseconds timeout = kWait);
    // Broadcasts one PropertiesChanged on the MPRIS path whose Metadata holds such an array, and
    // waits (bounded) until it is written.
    bool sendBigSignal(const std::string& shape, size_t bytes, milliseconds timeout = kWait);
    // Sends `count` signals straight to `destination`, each on an object path of its own,
    // `pathBytes` long, and waits (bounded) until the daemon has routed them all.
    bool sendNoise(const std::string& destination, int count, size_t pathBytes,
                   milliseconds timeout = kWait);

    Process& process() { return proc_; }

  private:
    bool waitPrefix(const std::string& prefix, milliseconds timeout, std::string* line = nullptr);

    Process proc_;
    int emitCount_ = 0;
};

// flood_peer.py on `bus`: a peer that calls and never reads the replies.
class FloodPeer {
  public:
    explicit FloodPeer(const PrivateBus& bus);

    // Sends `count` calls to `destination` on paths of `pathLength` bytes; waits (bounded) until
    // all are written ("flooded N") or the socket has taken nothing for a second ("stuck N", N
    // the calls written whole). Returns that report, or "" when none came.
    std::string flood(const std::string& destination, int count, int pathLength,
                      milliseconds timeout = kWait);

    Process& process() { return proc_; }

  private:
    Process proc_;
};

// ping_peer.py on `bus`: a peer that sends a burst of Pings and counts the answers.
class PingPeer {
  public:
    explicit PingPeer(const PrivateBus& bus);

    // Sends `count` Pings to `destination` as fast as the socket takes them, and waits (bounded)
    // for the peer's report: how many were answered, or -1 when no report came.
    int ping(const std::string& destination, int count, milliseconds timeout = milliseconds(60000));

  private:
    Process proc_;
};

// Of a running process, from /proc: its open file descriptors, its memory in KiB (VmRSS, or
// another line of /proc/PID/status such as "VmHWM:"), its threads, and where its main thread
// sleeps in the kernel ("" when running). -1 / "" when it is gone.
int openFdCount(pid_t pid);
// Those of its open fds that refer to `target` ("/dev/null", say).
int openFdCount(pid_t pid, const std::string& target);
long residentKiB(pid_t pid, const std::string& field = "VmRSS:");
int threadCount(pid_t pid);
std::string mainThreadWaitChannel(pid_t pid);
// Whether the main thread sleeps in a write to a full pipe.
bool blockedInPipeWrite(pid_t pid);

// Waits (bounded) until `done` holds; false when it did not.
template <class F>
bool eventually(F done, milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

}  // namespace harness
