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

// Milliseconds from now until `deadline` for poll, rounded up: 0 once it has passed.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// A connected stream socket to a bus. Sending never raises SIGPIPE; received fds are opened
// close-on-exec and handed over as owned Fd.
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
    // Reads up to `capacity` bytes without waiting: nullopt when nothing is there yet, 0 at the
    // end of stream (closed or reset by the peer). fds that arrive are appended to `fds` (or
    // closed when fds is null). Retries EINTR; throws dbus::Error on a socket error.
    std::optional<size_t> receiveNow(char* buffer, size_t capacity, std::vector<Fd>* fds);

    // Whether the peer has hung up (closed or reset the stream), so that a send to it fails.
    bool peerHungUp() const;
    // What a wait is for: input (or the end), room for more output, or both.
    enum class For { Input, Output, Both };
    // What woke wait(): nothing but timedOut when the time ran out, nothing at all when a signal
    // interrupted it.
    struct Woken {
        bool timedOut = false;
        bool input = false;   // input, the end, or an error: a read says which
        bool output = false;  // room for more output
        bool watch = false;   // the watched fd reported an error or a hang-up
        bool wake = false;    // the wake fd is readable
    };
    // Sleeps in poll for `what`, for at most `timeoutMs` (-1: no limit). `watch`, unless -1, is
    // polled too with no events, so that only its error or hang-up wakes the wait; `wake`,
    // unless -1, is an eventfd or pipe that another thread writes to. Throws dbus::Error if poll
    // fails.
    Woken wait(For what, int timeoutMs, int watch = -1, int wake = -1);
    // Wakes a wait for input (a receive then returns 0) without closing the descriptor.
    void shutdown();

  private:
    Fd fd_;
    bool local_;
};

}  // namespace dbus
