#pragma once

#include <string>

#include "dbus/message.h"

namespace dbus {

// What the connection answers when a peer calls it: org.freedesktop.DBus.Peer's Ping and
// GetMachineId, org.freedesktop.DBus.Introspectable's Introspect (an empty node: the program
// exports no object), and for anything else the error D-Bus names for it (UnknownInterface,
// UnknownMethod). Returns the answer's bytes, with serial 1 for the sender to write its own in
// (setSerial), or nothing for a call that asks for no reply. What an error answer echoes of the
// call is cut short, so an answer stays small whatever the peer sent.
std::string answerToPeer(const Message& call);

}  // namespace dbus
