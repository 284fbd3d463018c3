#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace dbus {

// The user database's entry for the process's real user id.
struct UserEntry {
    uid_t uid;
    std::string home;
};

// nullopt when the lookup fails.
std::optional<UserEntry> realUserEntry();

}  // namespace dbus
