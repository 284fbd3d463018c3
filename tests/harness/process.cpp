/*
 * Starts a child process with a chosen environment, streams and signal state, then talks to it
 * under time limits. The constructor prepares everything before fork and learns through a
 * close-on-exec pipe whether exec worked. After that, output passes through fill() into one buffer
 * per stream, from which the read methods serve their callers, and input goes out through
 * writeAll(). status_ ties the rest together: once it is set the child has been reaped, and its
 * pid is neither signalled nor waited for again.
 */
#include "harness/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace harness {

// The source is left with -1, so only one of the two objects closes the descriptor.
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

// The caller owns the descriptor from here on and has to close it.
int UniqueFd::release() {
    return std::exchange(fd_, -1);
}

// Must not be given the descriptor already held: it would be closed and then kept.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::ostream& operator<<(std::ostream& os, const ExitStatus& s) {
    // Tested first because waitExit also fills in SIGKILL on a timeout, which would otherwise
    // print as an ordinary signal death.
    if (s.timedOut) return os << "timed out (killed)";
    if (s.exited) return os << "exit " << s.code;
    return os << "signal " << s.signal << " (" << ::strsignal(s.signal) << ")";
}

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read, write;
};

// Both ends are close-on-exec, so the child keeps only the copy that dup2 makes. The larger size,
// 1 MiB, is a request: if the kernel refuses it, the pipe works on with the size it had.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2: " + std::string(strerror(errno)));
    // A roomy pipe keeps a chatty child from blocking on output that a test reads late.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A stream socket pair in the same shape: read (the test's end) and write (the child's).
Pipe makeSocketPair() {
    int fds[2];
    // A socket pair carries data both ways, so the test's end is then shut for writing to act as a
    // reading end only.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair: " + std::string(strerror(errno)));
    ::shutdown(fds[0], SHUT_WR);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// An empty PATH entry means the current directory, also at the end, hence the <= in the loop. For
// "/bin:" the first round ends at 4, the second starts at 5, equal to the size, and tries
// "./name". Without a match the name comes back unchanged.
std::string findInPath(const std::string& name, const std::string& path) {
    if (name.find('/') != std::string::npos) return name;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

// No waitpid call here asks for stopped children, so a status is either an exit or a death by
// signal.
ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

}  // namespace

Process::Process(ProcessOptions options) {
    if (options.argv.empty()) throw std::runtime_error("Process: empty argv");

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::map<std::string, std::string> env;
    if (!options.clearEnv) {
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    // Unset comes before set, so a name in both lists ends up set.
    for (const auto& name : options.unsetEnv) env.erase(name);
    for (const auto& [name, value] : options.setEnv) env[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
    // These pointers lead into envStrings, which must not change between here and execve. The same
    // holds for argv and args below.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = options.argv;
    auto pathIt = env.find("PATH");
    // The search uses the PATH the child will get, not the test runner's, so setEnv can steer
    // which program is found.
    std::string file =
        findInPath(args[0], pathIt != env.end() ? pathIt->second : "/usr/local/bin:/usr/bin:/bin");
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Opened for reading and writing, so that one descriptor can serve all three streams.
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) throw std::runtime_error("open /dev/null: " + std::string(strerror(errno)));
    UniqueFd outFile;
    if (options.out == Stdio::File) {
        outFile.reset(
            ::open(options.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!outFile) throw std::runtime_error("open " + options.outPath + ": " + strerror(errno));
    }
    int childFds[3] = {-1, -1, -1};
    Pipe pipes[3];
    Stdio modes[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        // For stdin the child gets the reading end, for stdout and stderr the writing end.
        // Combinations that match no branch, such as Socket for stdin or File for stderr, reach
        // the throw at the bottom.
        if (modes[i] == Stdio::Pipe || (modes[i] == Stdio::Socket && i > 0)) {
            pipes[i] = modes[i] == Stdio::Pipe ? makePipe() : makeSocketPair();
            childFds[i] = i == 0 ? pipes[i].read.get() : pipes[i].write.get();
        } else if (modes[i] == Stdio::File && i == 1) {
            childFds[i] = outFile.get();
        } else if (modes[i] == Stdio::Null) {
            childFds[i] = devNull.get();
        } else if (modes[i] == Stdio::Inherit) {
            childFds[i] = i;
        } else if (modes[i] == Stdio::Closed) {
            // -1 tells the child's loop to close this stream.
            childFds[i] = -1;
        } else {
            throw std::runtime_error("no such mode for standard stream " + std::to_string(i));
        }
    }
    // A successful exec closes the writing end, so the parent reads end of stream; a failed one
    // sends its errno first.
    Pipe execError = makePipe();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = options.ignoreSigpipe ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGPIPE, &sa, nullptr);
        // Runs after the SIGPIPE setting, so SIGPIPE in ignoredSignals is ignored even when
        // ignoreSigpipe is false. Ignored signals and the mask survive execve, which is why they
        // can be set up here.
        sa.sa_handler = SIG_IGN;
        for (int sig : options.ignoredSignals) ::sigaction(sig, &sa, nullptr);
        sigset_t mask;
        sigemptyset(&mask);
        // The set replaces the mask inherited from the forking thread, so whatever that thread had
        // blocked is unblocked unless listed.
        for (int sig : options.blockedSignals) sigaddset(&mask, sig);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (options.fileSizeLimit) {
            rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        for (int i = 0; i < 3; ++i) {
            // dup2 clears FD_CLOEXEC on the copy; an inherited stream must lose it explicitly.
            if (childFds[i] < 0) {
                ::close(i);
            } else if (childFds[i] == i) {
                ::fcntl(i, F_SETFD, 0);
            } else if (::dup2(childFds[i], i) < 0) {
                _exit(127);
            }
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(file.c_str(), argv.data(), envp.data());
        // Reached only when execve failed. The error pipe is still open because close_range marked
        // the descriptors close-on-exec instead of closing them.
        int err = errno;
        (void)!::write(execError.write.get(), &err, sizeof err);
        _exit(127);
    }
    pid_ = pid;
    // The parent has to drop its own writing end, or the read below would never see the end of the
    // stream after a successful exec.
    execError.write.reset();
    int err = 0;
    ssize_t n;
    do {
        n = ::read(execError.read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof err) {
        // The destructor does not run when a constructor throws, so the child is reaped here.
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        throw std::runtime_error("exec " + file + ": " + strerror(err));
    }
    if (modes[0] == Stdio::Pipe) in_ = std::move(pipes[0].write);
    // The child's ends stay in pipes and close when the constructor returns; an open copy here
    // would keep readers from ever seeing the end of the output.
    if (pipes[1].read) out_ = std::move(pipes[1].read);
    if (pipes[2].read) err_ = std::move(pipes[2].read);
    // Non-blocking, so that a full pipe returns EAGAIN and writeAll can keep to its deadline.
    if (in_) ::fcntl(in_.get(), F_SETFL, O_NONBLOCK);
}

// The source keeps pid_ -1, so its destructor does not kill the child that now belongs to this
// object.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      outBuf_(std::move(other.outBuf_)),
      errBuf_(std::move(other.errBuf_)),
      outEof_(other.outEof_),
      errEof_(other.errEof_) {}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Does at most one read. True means that data came or the read was interrupted and is worth
// repeating; false covers timeout, error and end of stream, and only the last sets eof.
bool Process::fill(UniqueFd& fd, std::string& buf, bool& eof, milliseconds timeout) {
    if (!fd || eof) return false;
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) return errno == EINTR;
    if (n == 0) {
        eof = true;
        return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    return true;
}

// Looks in the buffer before reading, so lines that have arrived are still handed out after the
// stream has ended. With "ab\ncd" buffered it returns "ab" and leaves "cd" for a later call or
// pendingOutput().
std::optional<std::string> Process::readLine(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t nl = outBuf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = outBuf_.substr(0, nl);
            outBuf_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // A negative timeout would make poll() wait without limit.
        if (left.count() < 0) left = milliseconds(0);
        if (!fill(out_, outBuf_, outEof_, left)) {
            // A false from fill() may only mean an interrupted poll, so the loop gives up just for
            // an ended or closed stream or a passed deadline.
            if (outEof_ || !out_ || Clock::now() >= deadline) return std::nullopt;
        }
    }
}

std::vector<std::string> Process::readAvailableLines() {
    std::vector<std::string> lines;
    while (auto line = readLine(milliseconds(0))) lines.push_back(*line);
    return lines;
}

std::string Process::readAllStderr(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (err_ && !errEof_) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = milliseconds(0);
        // With no time left, go on only while data keeps coming without a wait.
        if (!fill(err_, errBuf_, errEof_, left) && Clock::now() >= deadline) break;
    }
    // The buffer is not emptied, so each call returns stderr from the start of the child.
    return errBuf_;
}

bool Process::writeStdin(const std::string& text) {
    // A child that has gone away must not take the test runner down with SIGPIPE: block it on
    // this thread while writing and discard one that the write raised.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool ok = writeAll(text);
    // Has to come before the old mask is restored, since a pending SIGPIPE would be delivered at
    // that moment. The zero timeout returns at once when none is pending.
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// A short write resumes at done. The deadline is looked at only when a write makes no progress.
// With stdin closed the result is false, except for an empty text.
bool Process::writeAll(const std::string& text) {
    size_t done = 0;
    auto deadline = Clock::now() + kWait;
    while (in_ && done < text.size()) {
        ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (Clock::now() >= deadline) return false;
            // Waits in slices of 50 ms, so the deadline is overrun by little.
            pollfd p{in_.get(), POLLOUT, 0};
            ::poll(&p, 1, 50);
        } else {
            return false;
        }
    }
    return done == text.size();
}

void Process::kill(int sig) {
    // After reaping, the system may give the pid to another process.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::poll() {
    // A child can be reaped only once, so the stored status answers every later call.
    if (status_ || pid_ <= 0) return status_;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode(status);
    return status_;
}

ExitStatus Process::waitExit(milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Polls before it looks at the clock, so even a zero timeout reports a child that has already
    // ended.
    while (!poll()) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int status;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            // The status from waitpid is dropped: a timeout is reported as such, and
            // isSignal(SIGKILL) stays false for it. Storing it in status_ marks the child as
            // reaped.
            ExitStatus s;
            s.timedOut = true;
            s.signal = SIGKILL;
            status_ = s;
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return *status_;
}

}  // namespace harness
