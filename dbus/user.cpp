/*
 * Fetches the passwd entry of the real user id, retrying with a larger buffer for as long as the
 * entry does not fit.
 */
#include "dbus/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dbus {

std::optional<UserEntry> realUserEntry() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result);
        // Doubling ends once the buffer holds 1 MiB; ERANGE at that size falls through to nullopt.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) return std::nullopt;
        return UserEntry{pw.pw_uid, pw.pw_dir != nullptr ? pw.pw_dir : ""};
    }
}

}  // namespace dbus
