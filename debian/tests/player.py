#!/usr/bin/python3
"""The test's MPRIS player: one track, playing, on the bus of DBUS_SESSION_BUS_ADDRESS.

It owns org.mpris.MediaPlayer2.autopkgtest and answers Properties.Get and GetAll for
PlaybackStatus and Metadata. Player.Pause and Player.Next change its state, each with one
PropertiesChanged signal, as a real player announces a change. It ends with its bus.
"""

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
PROPS = "org.freedesktop.DBus.Properties"

# An ampersand and non-ASCII text, so that the line's escaping shows.
TRACKS = [("Café & Croissants", "Zoë & the Éclairs", "Matinée"), ("Nocturne", "Ünal", "Señales")]


class Player(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.status, self.track = "Playing", 0

    def props(self, iface):
        if iface != PLAYER:
            raise dbus.exceptions.DBusException(
                iface, name="org.freedesktop.DBus.Error.UnknownInterface")
        title, artist, album = TRACKS[self.track]
        metadata = dbus.Dictionary({
            "mpris:trackid": dbus.ObjectPath("/org/mpris/MediaPlayer2/track/%d" % self.track),
            "xesam:title": title, "xesam:artist": dbus.Array([artist], signature="s"),
            "xesam:album": album}, signature="sv")
        return {"PlaybackStatus": dbus.String(self.status), "Metadata": metadata}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        props = self.props(iface)
        if prop not in props:
            raise dbus.exceptions.DBusException(
                prop, name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props(iface)

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    @dbus.service.method(PLAYER)
    def Pause(self):
        self.status = "Paused"
        self.PropertiesChanged(PLAYER, {"PlaybackStatus": dbus.String(self.status)}, [])

    @dbus.service.method(PLAYER)
    def Next(self):
        self.track = (self.track + 1) % len(TRACKS)
        self.PropertiesChanged(PLAYER, self.props(PLAYER), [])


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()  # ends the process when the bus goes
player = Player(bus)
name = dbus.service.BusName("org.mpris.MediaPlayer2.autopkgtest", bus)
GLib.MainLoop().run()
