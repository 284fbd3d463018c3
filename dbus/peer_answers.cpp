/*
 * Builds the encoded reply to a method call from a peer. Interface and member together select a
 * standard Peer or Introspectable answer, and a call that matches none gets an error reply. The
 * caller receives the bytes to send, or an empty string when the call wants no reply.
 */
#include "dbus/peer_answers.h"

#include <fstream>
#include <string_view>

#include "dbus/message_encoder.h"

namespace dbus {

namespace {

constexpr std::string_view kPeer = "org.freedesktop.DBus.Peer";
constexpr std::string_view kIntrospectable = "org.freedesktop.DBus.Introspectable";
// How much of a peer's path an error answer repeats.
constexpr size_t kEchoedPath = 255;

constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node></node>\n";

std::string machineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        // Extraction stops at whitespace, so a trailing newline is dropped. A missing or blank
        // file makes it fail, and the next path is tried.
        if (in >> id && !id.empty()) return id;
    }
    return {};
}

std::string echoedPath(std::string_view path) {
    // Object paths are ASCII, so any cut is a whole text.
    if (path.size() <= kEchoedPath) return std::string(path);
    // isValidObjectPath sets no length limit, so a 300-byte path is cut to 255 bytes plus three
    // dots.
    return std::string(path.substr(0, kEchoedPath)) + "...";
}

}  // namespace

std::string answerToPeer(const Message& call) {
    // The encoder throws on serial 0; setSerial can overwrite this value in the finished bytes.
    constexpr uint32_t serial = 1;
    if (call.flags & flags::kNoReplyExpected) return {};
    std::string_view iface = call.interface;
    std::string_view member = call.member;
    // An absent interface matches both, so a bare "Ping" or "Introspect" is chosen by member
    // alone.
    bool peer = iface.empty() || iface == kPeer;
    bool introspectable = iface.empty() || iface == kIntrospectable;
    if (peer && member == "Ping") return encodeMethodReturn(serial, call, {});
    if (peer && member == "GetMachineId") {
        std::string id = machineId();
        if (id.empty())
            return encodeErrorReply(serial, call, "org.freedesktop.DBus.Error.Failed",
                                    "no machine id");
        return encodeMethodReturn(serial, call, {Value::string(id)});
    }
    if (introspectable && member == "Introspect")
        return encodeMethodReturn(serial, call, {Value::string(kIntrospection)});
    if (!peer && !introspectable) {
        return encodeErrorReply(serial, call, "org.freedesktop.DBus.Error.UnknownInterface",
                                "No such interface \"" + std::string(iface) +
                                    "\" at object path \"" + echoedPath(call.path) + "\"");
    }
    // Also reached when the interface is absent and the member is unknown; the text then shows an
    // empty interface.
    return encodeErrorReply(serial, call, "org.freedesktop.DBus.Error.UnknownMethod",
                            "Unknown method \"" + std::string(member) + "\" or interface \"" +
                                std::string(iface) + "\" at object path \"" +
                                echoedPath(call.path) + "\"");
}

}  // namespace dbus
