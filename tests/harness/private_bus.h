#pragma once

// A dbus-daemon of the test's own, configured from a file in a fresh temporary directory, so that
// no test ever touches the user's session bus. The destructor kills the daemon and removes the
// directory.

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
    pid_t pid() const { return daemon_->pid(); }
    void kill(int sig = SIGTERM);
    ExitStatus waitExit(milliseconds timeout = kWait) { return daemon_->waitExit(timeout); }
    Process& process() { return *daemon_; }

  private:
    std::unique_ptr<TempDir> dir_{};
    std::string configPath_{};
    std::unique_ptr<Process> daemon_{};
    std::string address_{};
};

// Replaces every "@DIR@" in text by dir.
std::string substituteDir(std::string text, const std::string& dir);

}  // namespace harness
