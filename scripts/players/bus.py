"""A private dbus-daemon for each player's run (never the user's session bus), and what is on it."""

import os
import re
import select
import subprocess

from .processes import Failure

PREFIX = "org.mpris.MediaPlayer2."

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
"""


def start_bus(folder, procs):
    """A dbus-daemon of its own, and its address; other users may connect (VLC refuses to run as
    root)."""
    conf = os.path.join(folder, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONF.format(dir=folder))
    log = open(os.path.join(folder, "dbus-daemon.log"), "w")
    p = procs.spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                    stdout=subprocess.PIPE, stderr=log)
    ready, _, _ = select.select([p.stdout], [], [], procs.deadline.cap(10))
    procs.deadline.check()
    line = p.stdout.readline().decode().strip() if ready else ""
    if not line:
        raise Failure("dbus-daemon did not start")
    return line


def names_on_bus(procs, env):
    rc, out = procs.run(["dbus-send", "--session", "--print-reply",
                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.ListNames"], env=env)
    return re.findall(r'string "([^"]*)"', out) if rc == 0 else []


def short_name(bus_name):
    """What mpris-status shows: every "org.mpris.MediaPlayer2." cut out."""
    return bus_name.replace(PREFIX, "")
