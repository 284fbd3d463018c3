/*
 * Converts between hex text and raw bytes, and reverses the numbers of a marshalled body in place
 * by walking its signature. toBigEndian hands its own copy of the body to a Swapper, which takes
 * one complete type at a time and recurses into containers. Every step shares the cursor pos_,
 * counted from the start of the body, so the signature must describe the body exactly for the
 * cursor to stay in step.
 */
#pragma once

// Test helpers for wire bytes: hex in and out, and a byte swapper that turns a little-endian
// body into its big-endian twin (the layout is the same in both orders, only the bytes of each
// number and length are reversed).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dbus/signature.h"

namespace wiretest {

// Hex digits to bytes; spaces are ignored so that fields can be grouped.
inline std::string unhex(std::string_view hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        // Setting bit 0x20 turns capitals into small letters: 'F' (0x46) becomes 'f' (0x66),
        // giving 15.
        int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class Swapper {
  public:
    explicit Swapper(std::string& data) : d_(data) {}

    void all(std::string_view sig) {
        for (size_t p = 0; p < sig.size();) {
            size_t n = dbus::completeTypeLength(sig, p);
            one(sig.substr(p, n));
            p += n;
        }
    }

  private:
    // Rounds up to a multiple of n: with n = 4, position 5 becomes 8 and position 8 stays.
    void align(size_t n) { pos_ = (pos_ + n - 1) / n * n; }
    void swap(size_t n) {
        align(n);
        std::reverse(d_.begin() + pos_, d_.begin() + pos_ + n);
        pos_ += n;
    }
    uint32_t length() {
        align(4);
        uint32_t v;
        // Read before swap reverses the bytes, or the walk would follow a wrong length.
        std::memcpy(&v, d_.data() + pos_, 4);  // little-endian host, as the tests run
        swap(4);
        return v;
    }
    static size_t alignment(char c) {
        switch (c) {
            case 'n':
            case 'q':
                return 2;
            case 'x':
            case 't':
            case 'd':
            case '(':
            case '{':
                return 8;
            case 'y':
            case 'g':
            case 'v':
                return 1;
            default:
                return 4;
        }
    }
    void one(std::string_view sig) {
        switch (sig[0]) {
            case 'y':
                pos_ += 1;
                return;
            case 'n':
            case 'q':
                swap(2);
                return;
            case 'b':
            case 'i':
            case 'u':
            case 'h':
                swap(4);
                return;
            case 'x':
            case 't':
            case 'd':
                swap(8);
                return;
            case 's':
            case 'o':
                // The right side is evaluated first in C++17, so length() has already moved pos_
                // past the count. For "abc" at 0 it goes to 4, then over 3 letters and the
                // terminator to 8.
                pos_ += length() + 1;
                return;
            case 'g':
                pos_ += static_cast<unsigned char>(d_[pos_]) + 2;
                return;
            case 'v': {
                size_t n = static_cast<unsigned char>(d_[pos_]);
                std::string inner = d_.substr(pos_ + 1, n);
                pos_ += n + 2;
                one(inner);
                return;
            }
            case '(':
                align(8);
                for (size_t p = 1; sig[p] != ')';) {
                    size_t n = dbus::completeTypeLength(sig, p);
                    one(sig.substr(p, n));
                    p += n;
                }
                return;
            case 'a': {
                uint32_t n = length();
                // The count leaves out the padding before the first element, so this must precede
                // computing end, even for an empty array.
                align(alignment(sig[1]));
                size_t end = pos_ + n;
                while (pos_ < end) {
                    if (sig[1] == '{') {
                        align(8);
                        one(sig.substr(2, 1));
                        // For "a{sv}" the key is the one character at 2, and the value is the 5 -
                        // 4 = 1 character at 3, without the closing brace.
                        one(sig.substr(3, sig.size() - 4));
                    } else {
                        one(sig.substr(1));
                    }
                }
                return;
            }
        }
    }

    std::string& d_;
    size_t pos_ = 0;
};

inline std::string toBigEndian(std::string body, std::string_view sig) {
    Swapper(body).all(sig);
    return body;
}

}  // namespace wiretest
