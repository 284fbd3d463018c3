#include "dbus/address.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "dbus/error.h"
#include "dbus/fd.h"
#include "dbus/file.h"
#include "dbus/user.h"

extern char** environ;

namespace dbus {

std::string AddressEntry::get(const std::string& key) const {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
}

std::vector<AddressEntry> parseAddress(std::string_view address) {
    std::vector<AddressEntry> entries;
    size_t start = 0;
    while (start <= address.size()) {
        size_t end = address.find(';', start);
        if (end == std::string_view::npos) end = address.size();
        std::string_view text = address.substr(start, end - start);
        start = end + 1;
        if (text.empty()) continue;

        AddressEntry entry;
        size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            entry.hasTransport = true;
            entry.transport = std::string(text.substr(0, colon));
            std::string_view pairs = text.substr(colon + 1);
            size_t p = 0;
            while (p <= pairs.size()) {
                size_t comma = pairs.find(',', p);
                if (comma == std::string_view::npos) comma = pairs.size();
                std::string_view pair = pairs.substr(p, comma - p);
                p = comma + 1;
                size_t eq = pair.find('=');
                if (eq == std::string_view::npos) continue;  // no value: absent
                std::string_view value = pair.substr(eq + 1);
                if (value.empty()) continue;
                entry.keys[std::string(pair.substr(0, eq))] = std::string(value);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {

// Only "no such file" means absent: a path that cannot be examined for another reason counts as
// present, so that the connection attempt reports the real problem.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<std::string> runtimeDirAddress(const std::string& runtimeRoot) {
    std::optional<UserEntry> user = realUserEntry();
    if (!user) return std::nullopt;
    std::string dir = runtimeRoot + std::to_string(user->uid);

    std::string bus = dir + "/bus";
    if (exists(bus)) return "unix:path=" + bus;

    std::string session = dir + "/dbus-session";
    if (!exists(session)) return std::nullopt;
    // Unreadable: passed over like a missing file.
    std::optional<std::string> content = readWholeFileIfAny(session);
    static constexpr std::string_view prefix = "DBUS_SESSION_BUS_ADDRESS=";
    if (!content || !content->starts_with(prefix)) return std::nullopt;
    std::string address = content->substr(prefix.size());
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) {
        address.pop_back();
    }
    return address;
}

// A started child, reaped on destruction (killed first if it was never waited for).
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    void wait() {
        while (::waitpid(pid_, &status_, 0) < 0) {
            if (errno != EINTR) throw Error(systemErrorText("dbus-launch: wait", errno));
        }
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    int status() const { return status_; }  // once waited for

  private:
    pid_t pid_;
    int status_ = 0;
};

// Appends what the pipe holds now, up to its end if it has one, without waiting for more.
void takeAvailable(int pipe, std::string& output) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipe, buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno == EAGAIN) {
            return;
        } else if (errno != EINTR) {
            throw Error(systemErrorText("dbus-launch: read", errno));
        }
    }
}

// What the command wrote to the pipe (a non-blocking read end) by the time it exited. The pipe's
// end is no sign: the daemon that dbus-launch starts may hold the pipe open long after (with
// DBUS_DEBUG_OUTPUT=1, say). The pipe is read while the command runs, so that a chatty one never
// blocks on a full pipe; after the exit it holds the rest.
std::string collectUntilExit(Child& child, int pipe) {
    std::string output;
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (exited) {
        pollfd fds[2] = {{pipe, POLLIN, 0}, {exited.get(), POLLIN, 0}};
        while (!(fds[1].revents & POLLIN)) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw Error(systemErrorText("dbus-launch: poll", errno));
            }
            if (fds[0].revents & POLLIN) takeAvailable(pipe, output);
            if (fds[0].revents & (POLLHUP | POLLERR)) fds[0].fd = -1;  // nothing more will come
        }
    }
    // Without pidfds (Linux before 5.3) the wait comes first, and the pipe must hold it all.
    child.wait();
    takeAvailable(pipe, output);
    return output;
}

// Runs "dbus-launch" with its standard output and error in one pipe; returns what it wrote.
std::string runDbusLaunch() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(systemErrorText("pipe", errno));
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);  // ours only: the command's end stays blocking

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    char name[] = "dbus-launch";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, name, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (rc == ENOENT) {
            throw Error("exec: \"dbus-launch\": executable file not found in $PATH");
        }
        throw Error(std::string("exec: \"dbus-launch\": ") + std::strerror(rc));
    }
    Child child(pid);
    writeEnd.reset();
    std::string output = collectUntilExit(child, readEnd.get());
    int status = child.status();
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        throw Error("dbus-launch: exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        throw Error(std::string("dbus-launch: signal: ") + ::strsignal(WTERMSIG(status)));
    }
    return output;
}

}  // namespace

std::string findSessionBusAddress(const std::string& runtimeRoot) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env != nullptr && *env != '\0' && std::string_view(env) != "autolaunch:") return env;

    if (std::optional<std::string> address = runtimeDirAddress(runtimeRoot)) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        return *address;
    }

    std::string output = runDbusLaunch();
    size_t eq = output.find('=');
    size_t nl = output.find('\n');
    if (eq == std::string::npos || nl == std::string::npos || nl < eq) {
        throw Error("dbus: couldn't determine address of session bus");
    }
    std::string name = output.substr(0, eq);
    std::string address = output.substr(eq + 1, nl - eq - 1);
    ::setenv(name.c_str(), address.c_str(), 1);  // an unusable name only leaves it unset
    return address;
}

}  // namespace dbus
