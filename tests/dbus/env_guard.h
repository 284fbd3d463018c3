/*
 * Copies the values of the named environment variables on construction and puts them back in the
 * destructor. Guards are thus undone in reverse order of creation.
 */
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Restores the named environment variables of this process when it goes out of scope.
class EnvGuard {
  public:
    explicit EnvGuard(std::vector<std::string> names) {
        for (auto& name : names) {
            const char* v = ::getenv(name.c_str());
            // A variable that was not set is kept as nullopt, apart from one set to an empty
            // value, so the destructor can unset it again.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
