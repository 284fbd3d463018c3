#pragma once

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
    // Sends all bytes. Throws dbus::Error.
    void sendAll(std::string_view data);
    // Reads up to `capacity` bytes; 0 means end of stream. fds that arrive are appended to `fds`
    // (or closed when fds is null). Retries EINTR; throws dbus::Error on a socket error.
    size_t receive(char* buffer, size_t capacity, std::vector<Fd>* fds = nullptr);
    // receive() without the wait: nullopt when nothing is there yet.
    std::optional<size_t> receiveNow(char* buffer, size_t capacity, std::vector<Fd>* fds);

    enum class Ready { Input, TimedOut, Watch };
    // Sleeps in poll until input (or the end) is there, for at most `timeoutMs` (-1: no limit).
    // `watch`, unless -1, is polled too with no events, so that only its error or hang-up ends
    // the wait (Watch). May return Input early (EINTR). Throws dbus::Error if poll fails.
    Ready waitForInput(int timeoutMs, int watch = -1);
    // Wakes a blocked receive() (it then returns 0) without closing the descriptor.
    void shutdown();

  private:
    Fd fd_;
    bool local_;
};

}  // namespace dbus
