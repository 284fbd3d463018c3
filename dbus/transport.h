#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/address.h"
#include "dbus/fd.h"

namespace dbus {

// A connected stream socket to a bus. Sending never raises SIGPIPE; received fds are opened
// close-on-exec and handed over as owned Fd.
// Milliseconds from now until `deadline` for poll, rounded up: 0 once it has passed.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

class Transport {
  public:
    // Connects to one entry ("unix", "tcp" or "nonce-tcp"; the nonce is sent here). Throws
    // dbus::Error with the texts of the address rules or the system's connection error.
    static Transport connect(const AddressEntry& entry);
    // Tries the entries of `address` in order; the first that connects wins; otherwise the error
    // of the last entry tried is thrown.
    static Transport connect(std::string_view address);

    Transport(Fd fd, bool local) : fd_(std::move(fd)), local_(local) {}

    bool local() const { return local_; }
    int fd() const { return fd_.get(); }

    // The first byte of the authentication: one NUL, with SCM_CREDENTIALS on a local socket.
    void sendCredentialsByte();
    // Sends as much of `data` as the socket takes now, without waiting: the bytes sent, 0 when
    // it takes none. Throws dbus::Error on a socket error.
    size_t sendNow(std::string_view data);
    // Sends all bytes, waiting for room until `deadline`: false when it passed first. Throws
    // dbus::Error on a socket error.
    bool sendAll(std::string_view data, std::chrono::steady_clock::time_point deadline);
    // Reads up to `capacity` bytes; 0 means end of stream (closed or reset by the peer). fds
    // that arrive are appended to `fds` (or closed when fds is null). Retries EINTR; throws
    // dbus::Error on a socket error.
    size_t receive(char* buffer, size_t capacity, std::vector<Fd>* fds = nullptr);
    // receive() without the wait: nullopt when nothing is there yet.
    std::optional<size_t> receiveNow(char* buffer, size_t capacity, std::vector<Fd>* fds);

    enum class Ready { Input, Output, TimedOut, Watch };
    // Sleeps in poll until input (or the end) is there, for at most `timeoutMs` (-1: no limit).
    // `watch`, unless -1, is polled too with no events, so that only its error or hang-up ends
    // the wait (Watch). May return Input early (EINTR). Throws dbus::Error if poll fails.
    Ready waitForInput(int timeoutMs, int watch = -1);
    // The same until the socket has room for more output (or has failed): Output.
    Ready waitForOutput(int timeoutMs, int watch = -1);
    // Whether the peer has hung up (closed or reset the stream), so that a send to it fails.
    bool peerHungUp() const;
    // What woke wait(): nothing but timedOut when the time ran out, nothing at all when a signal
    // interrupted it.
    struct Woken {
        bool timedOut = false;
        bool input = false;   // input, the end, or an error: a read says which
        bool output = false;  // room for more output
        bool watch = false;   // the watched fd reported an error or a hang-up
        bool wake = false;    // the wake fd is readable
    };
    // Sleeps in poll for input and, with `output`, for room for output, for at most `timeoutMs`
    // (-1: no limit); `watch` as in waitForInput, and `wake` (unless -1) an eventfd or pipe that
    // another thread writes to. Throws dbus::Error if poll fails.
    Woken wait(bool output, int timeoutMs, int watch, int wake);
    // Wakes a blocked receive() (it then returns 0) without closing the descriptor.
    void shutdown();

  private:
    Fd fd_;
    bool local_;
};

}  // namespace dbus
