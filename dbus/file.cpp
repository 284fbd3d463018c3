/*
 * Reads files whole: both path functions end in the read loop of readToEnd, and the last one turns
 * any dbus::Error from it into nullopt.
 */
#include "dbus/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dbus/error.h"
#include "dbus/fd.h"

namespace dbus {

std::string readToEnd(int fd, const std::string& name) {
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts read before any byte came is no failure, so the same read is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(systemErrorText("read " + name, errno));
        if (n == 0) return content;
        content.append(buf, static_cast<size_t>(n));
    }
}

std::string readWholeFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error(systemErrorText("open " + path, errno));
    return readToEnd(fd.get(), path);
}

std::optional<std::string> readWholeFileIfAny(const std::string& path) {
    try {
        return readWholeFile(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace dbus
