/*
 * Writes a bus configuration into a fresh temporary directory, starts dbus-daemon or the
 * dbus-broker wrapper on it, and takes the bus address from the first line the child prints.
 * MPRIS_TEST_BUS decides which daemon runs, and the helpers that give a daemon's error texts
 * follow the same variable. The directory has to outlive the process, so it is made first and
 * removed last. A failed start throws; the members built by then end the child and remove the
 * directory.
 */
#include "harness/private_bus.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "harness/build_config.h"

namespace harness {

// mkdtemp overwrites the X's in place, so the pattern itself becomes the path. An empty TMPDIR
// counts as unset.
TempDir::TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mpris-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = pattern;
}

// The error_code overload reports a failed removal through ec instead of throwing out of the
// destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// The search goes on behind the inserted text, so a dir that itself held the key would not be
// expanded again and the loop ends. For "unix:dir=@DIR@" and "/tmp/x" the key is found at 9 and
// the next search starts at 15, the end of the new text.
std::string substituteDir(std::string text, const std::string& dir) {
    const std::string key = "@DIR@";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + dir.size()))
        text.replace(at, key.size(), dir);
    return text;
}

namespace {

// Copies in one pass, so the ampersand that begins a replacement is not escaped a second time. The
// quote is covered because limit names go into an attribute.
std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// Unset and empty both mean dbus-daemon. Any other unknown value throws, so a misspelt one cannot
// quietly run the tests on the default daemon.
Daemon busDaemon() {
    const char* name = ::getenv("MPRIS_TEST_BUS");
    std::string bus = name ? name : "";
    if (bus.empty() || bus == "dbus-daemon") return Daemon::DbusDaemon;
    if (bus == "broker") return Daemon::Broker;
    throw std::runtime_error("MPRIS_TEST_BUS=" + bus + ": not dbus-daemon or broker");
}

std::string noOwnerText(const std::string& name) {
    if (onBroker()) return "The name is not activatable";
    return "The name " + name + " was not provided by any .service files";
}

std::string goneText(const std::string& name) {
    if (onBroker()) return "Destination does not exist";
    return "Name \"" + name + "\" does not exist";
}

std::string noReplyText() {
    if (onBroker()) return "Remote peer disconnected";
    return "Message recipient disconnected from message bus without replying";
}

// kind_ is initialised before dir_, so a bad MPRIS_TEST_BUS throws before any directory is made.
PrivateBus::PrivateBus(BusOptions options) : dir_(std::make_unique<TempDir>()) {
    const std::string& dir = dir_->path();
    std::string listen = options.listen.empty() ? "unix:dir=@DIR@" : options.listen;
    // The default listen address becomes "unix:path=@DIR@/bus" here: substr(9) drops "unix:dir=".
    // The placeholder stays in and is replaced later, both in the configuration and in the
    // wrapper's arguments.
    if (kind_ == Daemon::Broker) {
        // The wrapper makes the socket of this address; dbus-broker-launch ignores <listen>.
        if (listen.rfind("unix:dir=", 0) == 0) listen = "unix:path=" + listen.substr(9) + "/bus";
        if (listen.rfind("unix:path=", 0) != 0 && listen.rfind("unix:abstract=", 0) != 0)
            throw std::runtime_error("dbus-broker listens on no " + listen);
        // The list must be empty or exactly one "EXTERNAL"; EXTERNAL together with another
        // mechanism throws too.
        if (options.allowAnonymous ||
            (!options.auth.empty() && options.auth != std::vector<std::string>{"EXTERNAL"}))
            throw std::runtime_error("dbus-broker authenticates by EXTERNAL only");
    }
    // dbus-broker warns that it ignores eavesdropping; dbus-daemon's monitors want it.
    const std::string eavesdrop = kind_ == Daemon::DbusDaemon ? " eavesdrop=\"true\"" : "";
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>" +
        xmlEscape(substituteDir(listen, dir)) + "</listen>\n";
    for (const auto& mech : options.auth) config += "  <auth>" + xmlEscape(mech) + "</auth>\n";
    if (options.allowAnonymous) config += "  <allow_anonymous/>\n";
    config +=
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\"" +
        eavesdrop +
        "/>\n"
        "    <allow receive_sender=\"*\"/>\n";
    if (kind_ == Daemon::DbusDaemon) config += "    <allow eavesdrop=\"true\"/>\n";
    config +=
        "    <allow own=\"*\"/>\n"
        "    <allow user=\"*\"/>\n"
        "  </policy>\n";
    for (const auto& [name, value] : options.limits)
        config += "  <limit name=\"" + xmlEscape(name) + "\">" + xmlEscape(value) + "</limit>\n";
    // Unlike the values above, this is not escaped, so it has to be well-formed XML after the
    // replacement.
    config += substituteDir(options.extraConfig, dir);
    config += "</busconfig>\n";

    configPath_ = dir + "/bus.conf";
    {
        // The block closes the stream, and so flushes it, before the daemon starts and reads the
        // file.
        std::ofstream file(configPath_);
        file << config;
        if (!file) throw std::runtime_error("cannot write " + configPath_);
    }

    ProcessOptions p;
    if (kind_ == Daemon::DbusDaemon) {
        // --nofork keeps the daemon our direct child, so the pid we signal and reap is its own.
        // --print-address=1 sends the address to stdout, the pipe read below.
        p.argv = {config::kDbusDaemon, "--config-file=" + configPath_, "--nofork",
                  "--print-address=1"};
    } else {
        if (!*config::kDbusBrokerLaunch)
            throw std::runtime_error(
                "MPRIS_TEST_BUS=broker, but configure found no dbus-broker-launch or unshare "
                "(packages dbus-broker, util-linux)");
        // Root makes the mount namespace directly; anyone else in a user namespace of their own.
        p.argv = {config::kUnshare, "--mount", config::kPython, "-u",
                  std::string(config::kTestSourceDir) + "/fixtures/broker_bus.py"};
        if (::geteuid() != 0) {
            // Position matters: --map-root-user must stand right behind unshare to be its option,
            // while --as goes behind the script and reaches the script. For user and group 1000 it
            // passes "1000:1000", the ids from outside the user namespace.
            p.argv.insert(p.argv.begin() + 1, "--map-root-user");
            p.argv.insert(p.argv.end(), {"--as", std::to_string(::geteuid()) + ":" +
                                                     std::to_string(::getegid())});
        }
        p.argv.insert(p.argv.end(),
                      {config::kDbusBrokerLaunch, configPath_, substituteDir(listen, dir)});
    }
    p.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"};
    // The nonce file of nonce-tcp goes under TMPDIR: keep it inside the directory we remove.
    p.setEnv["TMPDIR"] = dir;
    // Applied after TMPDIR, so a test's own TMPDIR wins. Process unsets before it sets, so a test
    // can also put back one of the variables removed above.
    for (const auto& [name, value] : options.env) p.setEnv[name] = substituteDir(value, dir);
    p.out = Stdio::Pipe;
    p.err = Stdio::Pipe;
    daemon_ = std::make_unique<Process>(std::move(p));
    auto line = daemon_->readLine(kWait);
    if (!line || line->empty()) {
        std::string err = daemon_->readAllStderr(milliseconds(200));
        throw std::runtime_error("the bus daemon gave no address; stderr: " + err);
    }
    address_ = *line;
    pid_ = daemon_->pid();
    if (kind_ == Daemon::Broker) {
        // Then the broker's own pid, so that a test's signal reaches the daemon itself.
        auto pid = daemon_->readLine(kWait);
        if (!pid || pid->empty())
            throw std::runtime_error("dbus-broker's wrapper gave no pid; stderr: " +
                                     daemon_->readAllStderr(milliseconds(200)));
        pid_ = static_cast<pid_t>(std::stol(*pid));
    }
}

PrivateBus::~PrivateBus() {
    // The broker ends first: its launcher reaps it and ends, then the wrapper.
    if (kind_ == Daemon::Broker) {
        kill(SIGKILL);
        // Gives the wrapper up to kWait to end by itself; after that waitExit kills it.
        daemon_->waitExit();
    }
    daemon_.reset();  // SIGKILL and reap before the directory goes
}

void PrivateBus::kill(int sig) {
    // The broker is the wrapper's grandchild: signalled only while the wrapper, which ends with
    // it, is there, so that its pid cannot have been reused.
    if (kind_ == Daemon::Broker) {
        if (!daemon_->poll()) ::kill(pid_, sig);
    } else {
        // Process::kill sends nothing once the daemon has been reaped.
        daemon_->kill(sig);
    }
}

}  // namespace harness
