#pragma once

#include <cstddef>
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
    // Wakes a blocked receive() (it then returns 0) without closing the descriptor.
    void shutdown();

  private:
    Fd fd_;
    bool local_;
};

}  // namespace dbus
