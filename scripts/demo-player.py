#!/usr/bin/python3
"""A demo MPRIS player: a few tracks, no sound, and a state that changes by itself.

Usage: demo-player.py [--name BUS_NAME] [--interval SECONDS] [--manual] [--quiet]

Connects to the session bus of DBUS_SESSION_BUS_ADDRESS, owns BUS_NAME (default
org.mpris.MediaPlayer2.demo) and exports /org/mpris/MediaPlayer2 with the MPRIS root and player
interfaces: Properties.Get and GetAll (PlaybackStatus, Metadata and the usual read-only
properties), the methods Play, Pause, PlayPause, Stop, Next and Previous, and a PropertiesChanged
signal for every change.

Every SECONDS (default 2) it takes the next step of pause, play, next, so that a watcher sees the
state and the track change; --manual turns that off. Commands on standard input, one a line:
play, pause, toggle, stop, next, previous, quit. What it does is told on standard error unless
--quiet. It stops cleanly on SIGINT, SIGTERM or "quit"; the end of standard input is no stop.
"""

import argparse
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/mpris/MediaPlayer2"
ROOT_IFACE = "org.mpris.MediaPlayer2"
PLAYER_IFACE = "org.mpris.MediaPlayer2.Player"
PROPS_IFACE = "org.freedesktop.DBus.Properties"

# Names with an ampersand, angle brackets, quotes and non-ASCII text, so that the escaping of the
# status line shows.
TRACKS = [
    {"title": "Café & Croissants", "artist": ["Zoë & the Éclairs"], "album": "Matinée", "secs": 201},
    {"title": "Straße nach Köln", "artist": ["Ünal", "Øyvind"], "album": "Señales <Live>", "secs": 254},
    {"title": "夜の散歩", "artist": ["Hikari"], "album": "Tōkyō Nights", "secs": 187},
    {"title": 'Rock "n" Roll & Más', "artist": ["Salt & Pepper"], "album": "Ça va ♪", "secs": 233},
]

CYCLE = ["pause", "play", "next"]


def metadata(index):
    t = TRACKS[index]
    return dbus.Dictionary(
        {
            "mpris:trackid": dbus.ObjectPath("/org/mpris/MediaPlayer2/demo/track/%d" % index),
            "mpris:length": dbus.Int64(t["secs"] * 1000000),
            "xesam:title": dbus.String(t["title"]),
            "xesam:artist": dbus.Array(t["artist"], signature="s"),
            "xesam:album": dbus.String(t["album"]),
        },
        signature="sv",
    )


class DemoPlayer(dbus.service.Object):
    def __init__(self, bus, quiet):
        super().__init__(bus, PATH)
        self.quiet = quiet
        self.track = 0
        self.status = "Playing"

    def say(self, what):
        if not self.quiet:
            t = TRACKS[self.track]
            sys.stderr.write("demo-player: %-7s %s - %s\n" % (what, ", ".join(t["artist"]), t["title"]))
            sys.stderr.flush()

    def root_props(self):
        return {
            "CanQuit": dbus.Boolean(False),
            "CanRaise": dbus.Boolean(False),
            "HasTrackList": dbus.Boolean(False),
            "Identity": dbus.String("Demo player"),
            "SupportedUriSchemes": dbus.Array([], signature="s"),
            "SupportedMimeTypes": dbus.Array([], signature="s"),
        }

    def player_props(self):
        return {
            "PlaybackStatus": dbus.String(self.status),
            "Metadata": metadata(self.track),
            "Rate": dbus.Double(1.0),
            "Volume": dbus.Double(1.0),
            "Position": dbus.Int64(0),
            "MinimumRate": dbus.Double(1.0),
            "MaximumRate": dbus.Double(1.0),
            "CanGoNext": dbus.Boolean(True),
            "CanGoPrevious": dbus.Boolean(True),
            "CanPlay": dbus.Boolean(True),
            "CanPause": dbus.Boolean(True),
            "CanSeek": dbus.Boolean(False),
            "CanControl": dbus.Boolean(True),
        }

    def props(self, iface):
        if iface == PLAYER_IFACE:
            return self.player_props()
        if iface == ROOT_IFACE:
            return self.root_props()
        raise dbus.exceptions.DBusException(
            "no interface %s" % iface, name="org.freedesktop.DBus.Error.UnknownInterface"
        )

    # The state changes, each announced with one PropertiesChanged.
    def set_status(self, status):
        if status != self.status:
            self.status = status
            self.PropertiesChanged(PLAYER_IFACE, {"PlaybackStatus": dbus.String(status)}, [])
        self.say(status.lower())

    def step(self, by):
        self.track = (self.track + by) % len(TRACKS)
        self.status = "Playing"
        self.PropertiesChanged(
            PLAYER_IFACE,
            {"Metadata": metadata(self.track), "PlaybackStatus": dbus.String(self.status)},
            [],
        )
        self.say("next" if by > 0 else "prev")

    def command(self, cmd):
        actions = {
            "play": lambda: self.set_status("Playing"),
            "pause": lambda: self.set_status("Paused"),
            "toggle": lambda: self.set_status("Paused" if self.status == "Playing" else "Playing"),
            "stop": lambda: self.set_status("Stopped"),
            "next": lambda: self.step(1),
            "previous": lambda: self.step(-1),
        }
        if cmd not in actions:
            return False
        actions[cmd]()
        return True

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        props = self.props(iface)
        if prop not in props:
            raise dbus.exceptions.DBusException(
                "no property %s" % prop, name="org.freedesktop.DBus.Error.UnknownProperty"
            )
        return props[prop]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props(iface)

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, iface, prop, value):
        raise dbus.exceptions.DBusException(
            "%s is read-only here" % prop, name="org.freedesktop.DBus.Error.PropertyReadOnly"
        )

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    @dbus.service.method(ROOT_IFACE)
    def Raise(self):
        pass

    @dbus.service.method(ROOT_IFACE)
    def Quit(self):
        pass

    @dbus.service.method(PLAYER_IFACE)
    def Play(self):
        self.command("play")

    @dbus.service.method(PLAYER_IFACE)
    def Pause(self):
        self.command("pause")

    @dbus.service.method(PLAYER_IFACE)
    def PlayPause(self):
        self.command("toggle")

    @dbus.service.method(PLAYER_IFACE)
    def Stop(self):
        self.command("stop")

    @dbus.service.method(PLAYER_IFACE)
    def Next(self):
        self.command("next")

    @dbus.service.method(PLAYER_IFACE)
    def Previous(self):
        self.command("previous")


def main():
    ap = argparse.ArgumentParser(description="A demo MPRIS player with a few tracks.")
    ap.add_argument("--name", default="org.mpris.MediaPlayer2.demo", help="bus name to own")
    ap.add_argument("--interval", type=float, default=2.0, help="seconds between automatic steps")
    ap.add_argument("--manual", action="store_true", help="change only on command")
    ap.add_argument("--quiet", action="store_true", help="tell nothing on standard error")
    args = ap.parse_args()

    DBusGMainLoop(set_as_default=True)
    try:
        bus = dbus.SessionBus()
    except dbus.exceptions.DBusException as e:
        sys.exit("demo-player: no session bus: %s" % e)
    player = DemoPlayer(bus, args.quiet)
    # Own the name only once the object is exported, so that a watcher that sees the name can
    # read the player at once.
    name = dbus.service.BusName(args.name, bus, do_not_queue=True)
    player.say("start")

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, lambda: (loop.quit(), False)[1])

    if not args.manual:
        cycle = {"i": 0}

        def tick():
            player.command(CYCLE[cycle["i"] % len(CYCLE)])
            cycle["i"] += 1
            return True

        GLib.timeout_add(int(args.interval * 1000), tick)

    def on_stdin(fd, cond):
        line = sys.stdin.readline()
        if not line:  # end of input: no more commands, the player goes on until a signal stops it
            return False
        cmd = line.strip()
        if cmd == "quit":
            loop.quit()
            return False
        if cmd and not player.command(cmd):
            sys.stderr.write("demo-player: unknown command %r\n" % cmd)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    loop.run()
    del name


if __name__ == "__main__":
    main()
