#pragma once

// A bus daemon of the test's own, configured from a file in a fresh temporary directory, so that
// no test ever touches the user's session bus. The destructor kills the daemon and removes the
// directory.
//
// The daemon is dbus-daemon, or dbus-broker when MPRIS_TEST_BUS=broker: the same tests run on
// both. dbus-broker runs under tests/fixtures/broker_bus.py, in a mount namespace of its own;
// it listens only on unix sockets (path, dir or abstract) and authenticates only by EXTERNAL, so
// a bus that asks for anything else cannot be had there.

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/process.h"

namespace harness {

struct BusOptions {
    // The <listen> address; "@DIR@" stands for the temporary directory. Examples:
    // "unix:path=@DIR@/bus", "unix:abstract=...", "tcp:host=127.0.0.1,port=0",
    // "nonce-tcp:host=127.0.0.1,port=0". Empty: "unix:dir=@DIR@".
    std::string listen{};
    // <auth> mechanisms, e.g. {"EXTERNAL"} or {"DBUS_COOKIE_SHA1"}; empty: the daemon's default.
    std::vector<std::string> auth{};
    bool allowAnonymous = false;
    // <limit name="...">value</limit>, e.g. {"max_match_rules_per_connection", "0"}.
    std::map<std::string, std::string> limits{};
    // Raw XML put inside <busconfig> as it is.
    std::string extraConfig{};
    // Environment of the daemon, e.g. HOME for its DBUS_COOKIE_SHA1 keyring ("@DIR@" allowed).
    std::map<std::string, std::string> env{};
};

enum class Daemon { DbusDaemon, Broker };
// The daemon that MPRIS_TEST_BUS chooses ("dbus-daemon", the default, or "broker"); throws
// std::runtime_error on any other value.
Daemon busDaemon();
inline bool onBroker() {
    return busDaemon() == Daemon::Broker;
}
// The daemon's ServiceUnknown text for a call to a name that has no owner and no service file:
// dbus-daemon's names the name, dbus-broker's does not.
std::string noOwnerText(const std::string& name);
// The same for a call that may not start the name's service (NO_AUTO_START), as the program's
// reads after the first line are.
std::string goneText(const std::string& name);
// The daemon's NoReply text for a call whose recipient went away before it answered.
std::string noReplyText();

class TempDir {
  public:
    TempDir();  // mkdtemp under $TMPDIR or /tmp
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();  // removes the directory and everything in it
    const std::string& path() const { return path_; }

  private:
    std::string path_{};
};

class PrivateBus {
  public:
    // Starts the daemon and waits (bounded) for its address; throws std::runtime_error on failure.
    explicit PrivateBus(BusOptions options = {});
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus();

    // The address the daemon printed, e.g. "unix:path=/tmp/.../dbus-XYZ,guid=...".
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_->path(); }
    const std::string& configPath() const { return configPath_; }
    // The daemon's pid: dbus-daemon, or dbus-broker itself (not its launcher).
    pid_t pid() const { return pid_; }
    // Signals the daemon.
    void kill(int sig = SIGTERM);
    // Waits until the daemon has ended (for dbus-broker: the launcher and its wrapper too).
    ExitStatus waitExit(milliseconds timeout = kWait) { return daemon_->waitExit(timeout); }
    // The process the test started: dbus-daemon, or the wrapper of dbus-broker.
    Process& process() { return *daemon_; }

  private:
    Daemon kind_ = busDaemon();
    std::unique_ptr<TempDir> dir_{};
    std::string configPath_{};
    std::unique_ptr<Process> daemon_{};
    std::string address_{};
    pid_t pid_ = -1;
};

// Replaces every "@DIR@" in text by dir.
std::string substituteDir(std::string text, const std::string& dir);

}  // namespace harness
