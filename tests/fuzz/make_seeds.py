#!/usr/bin/python3
"""Captures real D-Bus traffic as seeds for the message and body fuzz targets.

Usage: make_seeds.py OUT_DIR    (writes OUT_DIR/<target>/* for every target)

Starts a private dbus-daemon (never the user's bus), records it with `dbus-monitor --binary`
while fixture players answer property reads made with dbus-send and GDBus, and while GDBus
sends method calls with bodies of many signatures. The capture is split into single messages;
each is also written big-endian (re-serialised by GLib) so that both byte orders are seeded. A
message seed opens with how its stream arrives (message_seed; message_fuzz.cpp says how).
The seeds of the other targets are written out from the tables below.
"""

import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
FIXTURE = os.path.join(FIXTURES, "mpris_player.py")
sys.path.insert(0, FIXTURES)
from dbus_wire import frame_length, marshal, split_types  # noqa: E402
PYTHON = "/usr/bin/python3"
PLAYER = "org.mpris.MediaPlayer2.Player"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

METADATA = [
    {},
    {"metadata": {"sig": "a{sv}", "v": [
        ["xesam:title", {"sig": "s", "v": "Title \u00e9\u4e2d\U0001f3b5 \"<&>\""}],
        ["xesam:artist", {"sig": "as", "v": ["A", "B\nC", ""]}],
        ["xesam:album", {"sig": "s", "v": "Album"}],
        ["mpris:trackid", {"sig": "o", "v": "/org/mpris/MediaPlayer2/Track/1"}],
        ["mpris:length", {"sig": "x", "v": -123456789012}],
        ["xesam:trackNumber", {"sig": "i", "v": 7}],
        ["xesam:autoRating", {"sig": "d", "v": 0.5}],
        ["xesam:discNumber", {"sig": "u", "v": 4294967295}],
        ["xesam:useCount", {"sig": "t", "v": 18446744073709551615}],
        ["x:byte", {"sig": "y", "v": 255}],
        ["x:bool", {"sig": "b", "v": True}],
        ["x:int16", {"sig": "n", "v": -32768}],
        ["x:uint16", {"sig": "q", "v": 65535}],
        ["x:sig", {"sig": "g", "v": "a{sv}(ii)"}],
        ["x:struct", {"sig": "(sai)", "v": ["s", [1, 2, 3]]}],
        ["x:nested", {"sig": "v", "v": {"sig": "v", "v": {"sig": "aay", "v": [[1], [], [2, 3]]}}}],
        ["x:dict", {"sig": "a{ia{sv}}", "v": [[1, [["k", {"sig": "b", "v": False}]]]]}],
    ]}},
    {"status": {"sig": "s", "v": "Playing"}, "metadata": {"sig": "a{sv}", "v": [
        ["xesam:title", {"sig": "s", "v": ""}],
        ["xesam:artist", {"sig": "s", "v": "one artist as a string"}],
    ]}},
    {"status": {"sig": "o", "v": "/Playing"}, "errors": {"Metadata": ["org.example.Error.Nope", "no metadata"]}},
]

# Method call bodies of many signatures, sent by GDBus to a fixture that does not know them.
BODIES = [
    "(yb)", "(nqiuxt)", "(d)", "(sog)", "(as)", "(a{ss})", "(a{sv})", "(aay)", "(a(ii))",
    "(v)", "(vvv)", "(a{oa{sa{sv}}})", "(ay)", "(ax)", "(ad)", "((((((((i))))))))",
    "(aaaaaaaai)", "(a{ya{tv}})", "(ab)",
]


BASIC_SAMPLES = {
    "y": 0x7F, "b": True, "n": -2, "q": 2, "i": -3, "u": 3, "x": -(1 << 40), "t": 1 << 63,
    "d": -1.5e300, "s": "s\u00fc", "o": "/a/b_1", "g": "a{sv}",
}


def sample(sig):
    """A python value that GLib.Variant(sig, ...) takes, with some content."""
    if sig in BASIC_SAMPLES:
        return BASIC_SAMPLES[sig]
    if sig == "v":
        return GLib.Variant("as", ["x", "y"])
    if sig[0] == "(":
        return tuple(sample(m) for m in split_types(sig[1:-1]))
    if sig.startswith("a{"):
        k, v = split_types(sig[2:-1])
        return {sample(k): sample(v)}
    if sig[0] == "a":
        return [sample(sig[1:]), sample(sig[1:])]
    raise ValueError(sig)


def split(capture):
    """Splits a stream of whole messages."""
    out = []
    pos = 0
    while pos + 16 <= len(capture):
        total = frame_length(capture[pos:pos + 16])
        out.append(capture[pos:pos + total])
        pos += total
    return out


def message_seed(stream, block=7, held=0, reads=()):
    """The message target's input: how the stream arrives (the buffer's block, which messages
    are held, the reads: (length, fds)), then the stream."""
    head = bytes([block, held, len(reads)])
    for length, fds in reads:
        head += struct.pack("<H", length | fds << 13)
    return head + stream


def big_endian(blob):
    m = Gio.DBusMessage.new_from_blob(blob, Gio.DBusCapabilityFlags.UNIX_FD_PASSING)
    m.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
    return m.to_blob(Gio.DBusCapabilityFlags.UNIX_FD_PASSING)


def body_seed(blob):
    """The body target's input: flags (bit 0 big-endian), fd count, signature, body."""
    m = Gio.DBusMessage.new_from_blob(blob, Gio.DBusCapabilityFlags.UNIX_FD_PASSING)
    sig = (m.get_signature() or "").encode()
    endian = "<" if blob[:1] == b"l" else ">"
    fields_len, = struct.unpack(endian + "I", blob[12:16])
    body = blob[16 + ((fields_len + 7) & ~7):]
    return bytes([1 if endian == ">" else 0, m.get_num_unix_fds(), len(sig)]) + sig + body


def save(directory, data):
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


GUID = b"0123456789abcdef0123456789abcdef"


def auth_data(text):
    return b"DATA " + text.encode().hex().encode()


# The auth target's keyring holds cookie 1234 of context org_freedesktop_general.
COOKIE = auth_data("org_freedesktop_general 1234 f00dfeedc0ffee")

# (flags: bit 0 offer fds, bit 1 local socket; packet size; the server's bytes)
AUTH = [
    (0, 0, b"REJECTED EXTERNAL\r\nOK " + GUID + b"\r\n"),
    (3, 0, b"REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\nOK " + GUID + b"\r\nAGREE_UNIX_FD\r\n"),
    (3, 1, b"REJECTED EXTERNAL\r\nOK " + GUID + b"\r\nERROR no fds\r\nl\x01\x00\x01"),
    (2, 7, b"REJECTED DBUS_COOKIE_SHA1 EXTERNAL\r\n" + COOKIE + b"\r\nOK " + GUID + b"\r\n"),
    (3, 2, b"REJECTED DBUS_COOKIE_SHA1\r\n" + COOKIE + b"\r\nOK " + GUID + b"\r\nAGREE_UNIX_FD\r\n"),
    (0, 0, b"REJECTED DBUS_COOKIE_SHA1 EXTERNAL\r\n" +
     auth_data("org_freedesktop_general 999 ab") + b"\r\nREJECTED EXTERNAL\r\nOK " + GUID + b"\r\n"),
    (0, 0, b"REJECTED DBUS_COOKIE_SHA1\r\n" + auth_data("../etc 1234 ab") + b"\r\nREJECTED\r\n"),
    (0, 3, b"REJECTED KERBEROS_V4 ANONYMOUS EXTERNAL\r\nDATA\r\nREJECTED EXTERNAL\r\n"),
    (0, 0, b"REJECTED EXTERNAL\r\nERROR\r\nREJECTED\r\n"),
    (0, 0, b"OK " + GUID + b"\r\n"),
    (0, 0, b"REJECTED EXTERNAL\r\nREJECTED EXTERNAL\r\n"),
    (1, 5, b"REJECTED EXTERNAL\r\nOK " + GUID + b"\r\nAGREE_UNIX_FD\r"),
]

ADDRESSES = [
    b"unix:path=/run/user/1000/bus",
    b"unix:abstract=/tmp/dbus-Xq3cB2TZ9m,guid=0123456789abcdef0123456789abcdef",
    b"unix:path=/tmp/a,abstract=b",
    b"unix:guid=00",
    b"tcp:host=localhost,port=4000,family=ipv4",
    b"tcp:host=::1,port=4000,family=ipv6;unix:path=/tmp/x",
    b"nonce-tcp:host=127.0.0.1,port=1234,noncefile=/tmp/dbus-nonce",
    b"tcp:host=localhost,port=http,family=ipx",
    b"autolaunch:;unixexec:path=/bin/false;launchd:env=X",
    b";;unix:path=;tcp:,=,a==b,=c;:",
    b"unix:abstract=" + b"x" * 120,
    b"unix:path=/" + b"p" * 107,
]

# title, artist, album, player name separated by two NULs; the last byte's bit 0 is playing.
STATUS_LINES = [
    b"Title\x00\x00Artist\x00\x00Album\x00\x00vlc\x01",
    b"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xb5\x00\x00A, B\x00\x00\x00\x00spotify\x00",
    b"\"quoted\" \\back\\ <tag> & \n\r\t\x08\x0c\x1b\x7f\x00\x00\xe2\x80\xa8\xe2\x80\xa9"
    b"\x00\x00%s%d\x00\x00x\x01",
    b"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80 \xff\xfe \x80 "
    b"\xe2\x82\x00\x00\xf0\x9f\x8e\x00\x00\xc3\x00\x00\xef\xbf\xbd",
]


# The replies the program reads in one pass, as the body target takes them (signature, values):
# a Metadata reply like a player's, with the three keys it reads among others, and a status.
REPLIES = [
    ("v", [("a{sv}", [
        ("mpris:trackid", ("o", "/org/mpris/MediaPlayer2/Track/1")),
        ("mpris:length", ("x", 215000000)),
        ("xesam:title", ("s", "Opening Track")),
        ("xesam:artist", ("as", ["The Examples", "Guest"])),
        ("mpris:artUrl", ("s", "file:///cover.png")),
        ("xesam:album", ("s", "Test Pressing")),
        ("xesam:trackNumber", ("i", 1)),
        ("xesam:genre", ("as", ["Test"])),
    ])]),
    ("v", [("a{sv}", [("xesam:artist", ("s", "Radio Host")), ("xesam:title", ("s", "T"))])]),
    ("v", [("s", "Playing")]),
]


def fd_messages():
    """Messages that carry unix fds (the monitor cannot see them: the daemon refuses to pass
    fds to a monitor), serialised by GLib in both byte orders."""
    out = []
    for sig, value, count in (("(hh)", (0, 1), 2), ("(sa{sh})", ("x", {"a": 0}), 1),
                              ("(ah)", ([2, 0, 1],), 3)):
        for order in (Gio.DBusMessageByteOrder.LITTLE_ENDIAN, Gio.DBusMessageByteOrder.BIG_ENDIAN):
            m = Gio.DBusMessage.new_signal("/org/mpris/MediaPlayer2", "org.example.Fds", "Pass")
            m.set_body(GLib.Variant(sig, value))
            fds = Gio.UnixFDList.new()
            for _ in range(count):
                fds.append(0)
            m.set_unix_fd_list(fds)
            m.set_serial(7)
            m.set_byte_order(order)
            out.append(m.to_blob(Gio.DBusCapabilityFlags.UNIX_FD_PASSING))
    return out


def handwritten(out_dir):
    fds = fd_messages()
    for blob in fds:
        save(os.path.join(out_dir, "message"), message_seed(blob))
    # Several messages arriving in pieces, with their fds early or on their first byte, some held
    # while small blocks move, renew and shrink.
    stream = b"".join(fds)
    for block, held, reads in ((0, 0x55, ((7, 0), (100, 2), (0, 3))),
                               (2, 0xff, ((16, 1), (1, 0), (300, 3), (5, 2))),
                               (3, 0x01, ((0, 3), (0, 3), (0, 3))),
                               (6, 0x00, ((len(fds[0]) + 3, 2), (0, 1)))):
        save(os.path.join(out_dir, "message"), message_seed(stream, block, held, reads))
    for flags, packet, server in AUTH:
        save(os.path.join(out_dir, "auth"), bytes([flags, packet]) + server)
    for address in ADDRESSES:
        save(os.path.join(out_dir, "address"), address)
    for line in STATUS_LINES:
        save(os.path.join(out_dir, "status_line"), line)
    for sig, values in REPLIES:
        for flags, endian in ((0, "l"), (1, "B")):
            body = marshal(sig, values, endian)
            save(os.path.join(out_dir, "body"), bytes([flags, 0, len(sig)]) + sig.encode() + body)


def main():
    out_dir = sys.argv[1]
    handwritten(out_dir)
    tmp = tempfile.mkdtemp(prefix="mpris-seeds-")
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["HOME"] = tmp
    procs = []
    try:
        conf = os.path.join(tmp, "bus.conf")
        with open(conf, "w") as f:
            f.write(CONFIG % tmp)
        r, w = os.pipe()
        daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=%d" % w],
            pass_fds=[w], env=env)
        procs.append(daemon)
        os.close(w)
        address = os.fdopen(r).readline().strip()
        env["DBUS_SESSION_BUS_ADDRESS"] = address

        capture_path = os.path.join(tmp, "capture.bin")
        capture = open(capture_path, "wb")
        monitor = subprocess.Popen(["dbus-monitor", "--address", address, "--binary"],
                                   stdout=capture, env=env)
        procs.append(monitor)
        time.sleep(0.5)

        players = []
        for i, state in enumerate(METADATA):
            name = "org.mpris.MediaPlayer2.seed%d" % i
            p = subprocess.Popen([PYTHON, FIXTURE, address, name, json.dumps(state)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
            procs.append(p)
            if p.stdout.readline().strip() != "ready":
                raise SystemExit("fixture player did not start")
            players.append((name, p))

        def send(*args):
            subprocess.run(["dbus-send", "--address=" + address, "--print-reply"] + list(args),
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=10)

        send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.ListNames")
        send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.AddMatch",
             "string:type='signal',interface='org.freedesktop.DBus.Properties',"
             "path='/org/mpris/MediaPlayer2'")
        bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        for name, p in players:
            for prop in ("PlaybackStatus", "Metadata", "Missing"):
                send("--dest=" + name, "/org/mpris/MediaPlayer2",
                     "org.freedesktop.DBus.Properties.Get", "string:" + PLAYER, "string:" + prop)
            send("--dest=" + name, "/org/mpris/MediaPlayer2",
                 "org.freedesktop.DBus.Properties.GetAll", "string:" + PLAYER)
            send("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.GetNameOwner", "string:" + name)
            p.stdin.write('{"cmd": "emit", "count": 1}\n')
            p.stdin.flush()
            p.stdout.readline()
        for sig in BODIES:
            try:
                bus.call_sync(players[0][0], "/org/mpris/MediaPlayer2", "org.example.Seeds",
                              "Take", GLib.Variant(sig, sample(sig)), None, Gio.DBusCallFlags.NONE, 5000, None)
            except GLib.Error:
                pass  # the fixture does not know the method; its error reply is a seed too
        bus.close_sync(None)
        for name, p in players:
            p.stdin.write('{"cmd": "release"}\n')
            p.stdin.flush()
            p.stdout.readline()
        time.sleep(0.5)
        monitor.send_signal(signal.SIGTERM)
        monitor.wait(timeout=10)
        capture.close()

        with open(capture_path, "rb") as f:
            messages = split(f.read())
        for blob in messages:
            save(os.path.join(out_dir, "message"), message_seed(blob))
            save(os.path.join(out_dir, "message"), message_seed(big_endian(blob)))
            save(os.path.join(out_dir, "body"), body_seed(blob))
            save(os.path.join(out_dir, "body"), body_seed(big_endian(blob)))
        print("%d messages captured" % len(messages))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
