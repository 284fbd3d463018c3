#pragma once

// A child process for the tests: argv, environment changes, pipes on its standard streams, and
// bounded waits. The destructor kills (SIGKILL) and reaps the child, so no test leaves one behind.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace harness {

using std::chrono::milliseconds;

// The bound of every wait unless a test gives its own.
inline constexpr milliseconds kWait{5000};

// Sole owner of one file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Socket: a stream socket pair, read like a pipe (only for stdout and stderr). File: the file
// at ProcessOptions::outPath, made or emptied (only for stdout).
// Closed: the child starts with that descriptor closed.
enum class Stdio { Pipe, Null, Inherit, Socket, File, Closed };

struct ProcessOptions {
    std::vector<std::string> argv{};  // argv[0] is looked up in PATH when it holds no "/"
    std::map<std::string, std::string> setEnv{};
    std::vector<std::string> unsetEnv{};
    bool clearEnv = false;  // start from an empty environment instead of the test's own
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    std::string outPath{};       // for out = Stdio::File
    bool ignoreSigpipe = false;  // start the child with SIGPIPE ignored (else default action)
    std::vector<int> ignoredSignals{};      // start the child with these ignored
    std::vector<int> blockedSignals{};      // and these blocked (else nothing is blocked)
    std::optional<rlim_t> fileSizeLimit{};  // RLIMIT_FSIZE of the child, in bytes
};

// How a child ended.
struct ExitStatus {
    bool timedOut = false;  // it did not end within the wait and was killed with SIGKILL
    bool exited = false;
    int code = -1;   // exit status when exited
    int signal = 0;  // terminating signal when !exited
    bool isExit(int c) const { return !timedOut && exited && code == c; }
    bool isSignal(int s) const { return !timedOut && !exited && signal == s; }
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

class Process {
  public:
    // Throws std::runtime_error when the program cannot be started.
    explicit Process(ProcessOptions options);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }

    // Next line of stdout without its newline; nullopt on timeout or end of stream (see atEof).
    // A zero timeout takes only what has already arrived.
    std::optional<std::string> readLine(milliseconds timeout = kWait);
    // Every complete line that has already arrived on stdout, without waiting.
    std::vector<std::string> readAvailableLines();
    bool atEof() const { return outEof_; }
    // Bytes of stdout that arrived after the last complete line (an unterminated line).
    const std::string& pendingOutput() const { return outBuf_; }

    // Stderr so far: up to its end of stream, or what has arrived when timeout runs out (a zero
    // timeout takes only what is already there).
    std::string readAllStderr(milliseconds timeout = kWait);

    // Writes all of text to the child's stdin; false when the pipe is closed or full too long.
    bool writeStdin(const std::string& text);
    void closeStdin() { in_.reset(); }
    // Closes the reading end of stdout (a pipe or a socket): the child's next write gets
    // EPIPE/SIGPIPE, and a poll of its end says it is hung up.
    void closeStdout() { out_.reset(); }

    void kill(int sig);
    // Waits for the child to end; on timeout kills it with SIGKILL, reaps it and says so.
    ExitStatus waitExit(milliseconds timeout = kWait);
    // The status once reaped (by waitExit or a finished poll); nullopt while it runs.
    std::optional<ExitStatus> poll();

  private:
    bool writeAll(const std::string& text);
    bool fill(UniqueFd& fd, std::string& buf, bool& eof, milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_{};
    UniqueFd in_, out_, err_;
    std::string outBuf_, errBuf_{};
    bool outEof_ = false, errEof_ = false;
};

}  // namespace harness
