// Bus addresses: parseAddress on any bytes, then Transport::connect on each entry.
//
// There is no validation function apart from connect(), and connect() would reach whatever the
// address names. So each entry is made harmless first, keeping what the checks look at: a unix
// path becomes a path of the same length in a private directory where nothing listens, an
// abstract name one of the same length that this process has bound without listening, and a tcp
// host becomes the loopback address and a numeric port one this process has bound without
// listening. Every connect must then fail with a dbus::Error.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/address.h"
#include "dbus/error.h"
#include "dbus/fd.h"
#include "dbus/transport.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "address fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

std::string emptyDir;                      // nothing in it: a unix path there does not exist
std::string refusedPort;                   // a TCP port on loopback bound here, never listened on
std::string abstractStem;                  // prefix of the abstract names bound here
std::map<size_t, dbus::Fd> abstractBound;  // length -> socket bound to the name of that length
dbus::Fd tcpBound;

void removeDir() {
    std::error_code ignored;
    std::filesystem::remove_all(emptyDir, ignored);
}

void setUp() {
    char dir[] = "/tmp/mfa-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fail("mkdtemp");
    emptyDir = dir;
    std::atexit(removeDir);

    tcpBound = dbus::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (!tcpBound || ::bind(tcpBound.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::getsockname(tcpBound.get(), reinterpret_cast<sockaddr*>(&in), &len) != 0)
        fail("cannot bind a tcp port");
    refusedPort = std::to_string(ntohs(in.sin_port));
    abstractStem = "mpris-fuzz-" + std::to_string(::getpid()) + "-";
}

// The abstract name of `length` bytes that this process holds, or "" when none fits.
std::string abstractName(size_t length) {
    if (length < abstractStem.size() || length > sizeof(sockaddr_un::sun_path) - 1) return {};
    std::string name = abstractStem + std::string(length - abstractStem.size(), 'x');
    if (abstractBound.count(length) == 0) {
        dbus::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path + 1, name.data(), name.size());
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&un), size) != 0)
            fail("cannot bind an abstract name");
        abstractBound[length] = std::move(fd);
    }
    return name;
}

// False when the entry cannot be made harmless with the checks kept (a path or name shorter
// than our own prefix).
bool makeHarmless(dbus::AddressEntry& entry) {
    if (entry.transport == "unix") {
        if (entry.has("path")) {
            const size_t length = entry.get("path").size();
            const std::string stem = emptyDir + "/";
            if (length < stem.size() + 1) return false;
            entry.keys["path"] = stem + std::string(length - stem.size(), 'x');
        }
        if (entry.has("abstract")) {
            const size_t length = entry.get("abstract").size();
            // Longer than fits: the length check must fire before any socket is made.
            std::string name = length > sizeof(sockaddr_un::sun_path) - 1 ? std::string(length, 'x')
                                                                          : abstractName(length);
            if (name.empty()) return false;
            entry.keys["abstract"] = name;
        }
    } else if (entry.transport == "tcp" || entry.transport == "nonce-tcp") {
        if (entry.has("host"))
            entry.keys["host"] = entry.get("family") == "ipv6" ? "::1" : "127.0.0.1";
        if (entry.has("port")) {
            const std::string port = entry.get("port");
            // Text without a digit cannot be a numeric service: keep it, the lookup fails.
            if (port.find_first_of("0123456789") != std::string::npos)
                entry.keys["port"] = refusedPort;
        }
        // Never read: connect fails before the nonce is needed. Still, nothing outside.
        if (entry.has("noncefile")) entry.keys["noncefile"] = emptyDir + "/nonce";
    }
    return true;
}

void checkEntries(std::string_view address, const std::vector<dbus::AddressEntry>& entries) {
    // The entries are the non-empty pieces between ';', in order.
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= address.size()) {
        size_t end = address.find(';', start);
        if (end == std::string_view::npos) end = address.size();
        if (end > start) pieces.emplace_back(address.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() != entries.size()) fail("not one entry per piece of the address");

    for (size_t i = 0; i < entries.size(); ++i) {
        const dbus::AddressEntry& e = entries[i];
        const std::string& text = pieces[i];
        const size_t colon = text.find(':');
        if (e.hasTransport != (colon != std::string::npos)) fail("transport presence");
        if (e.hasTransport && e.transport != text.substr(0, colon)) fail("transport name");
        if (!e.hasTransport && !e.keys.empty()) fail("keys without a transport");
        const std::string pairs = e.hasTransport ? "," + text.substr(colon + 1) + "," : "";
        for (const auto& [key, value] : e.keys) {
            if (value.empty()) fail("empty value kept");
            if (key.find(',') != std::string::npos || key.find('=') != std::string::npos ||
                value.find(',') != std::string::npos)
                fail("key or value crosses a separator");
            if (pairs.find("," + key + "=" + value + ",") == std::string::npos)
                fail("key=value not in the entry", key);
            if (e.get(key) != value || !e.has(key)) fail("get/has disagree with keys");
        }
        // An entry parses again to itself.
        const auto again = dbus::parseAddress(text);
        if (again.size() != 1 || again[0].keys != e.keys || again[0].transport != e.transport)
            fail("entry does not parse to itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    std::vector<dbus::AddressEntry> entries;
    try {
        entries = dbus::parseAddress(address);
    } catch (...) {
        fail("parseAddress threw");
    }
    checkEntries(address, entries);

    if (entries.empty()) {
        // Nothing to dial: connect(address) must say so without touching a socket.
        try {
            dbus::Transport::connect(address);
            fail("connected to an empty address");
        } catch (const dbus::Error& e) {
            if (std::string_view(e.what()).empty()) fail("empty error text");
        }
        return 0;
    }
    for (dbus::AddressEntry& entry : entries) {
        if (!makeHarmless(entry)) continue;
        try {
            dbus::Transport::connect(entry);
            fail("connected", entry.transport);
        } catch (const dbus::Error& e) {
            if (std::string_view(e.what()).empty()) fail("empty error text");
        }
    }
    return 0;
}
