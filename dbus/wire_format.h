#pragma once

#include <cstdint>

// The fixed facts of the D-Bus wire format that every part of the wire layer shares: the two
// byte orders and the sizes a peer may not exceed.

namespace dbus {

enum class ByteOrder : char { Little = 'l', Big = 'B' };

constexpr uint32_t kMaxArrayLength = 64u << 20;     // 64 MiB of array data
constexpr uint32_t kMaxMessageLength = 128u << 20;  // 128 MiB in all

}  // namespace dbus
