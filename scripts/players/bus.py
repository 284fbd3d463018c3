"""A private bus for each player's run (never the user's session bus), and what is on it: a
dbus-daemon, or with --bus broker (MPRIS_TEST_BUS=broker, as for the tests) a dbus-broker, the
session bus of Fedora and Arch, started as the tests start it (tests/fixtures/broker_bus.py)."""

import os
import re
import select
import shutil
import subprocess
import sys
import time

from .processes import Failure

PREFIX = "org.mpris.MediaPlayer2."
BUSES = ("dbus-daemon", "broker")
# The packages of each bus daemon, whose version the table's heading names.
BUS_PACKAGES = {"dbus-daemon": "dbus-daemon", "broker": "dbus-broker"}
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BROKER_BUS = os.path.join(ROOT, "tests", "fixtures", "broker_bus.py")


def bus_from_env(environ):
    """The bus daemon that MPRIS_TEST_BUS names, as the tests read it (unset or empty:
    dbus-daemon); a ValueError for any other value."""
    bus = environ.get("MPRIS_TEST_BUS", "") or "dbus-daemon"
    if bus not in BUSES:
        raise ValueError("MPRIS_TEST_BUS=%s: not dbus-daemon or broker" % bus)
    return bus


def broker_argv(conf, address):
    """dbus-broker-launch under broker_bus.py, in a mount namespace of its own, as the tests'
    harness runs it (tests/harness/private_bus.cpp): root makes the namespace directly, anyone
    else in a user namespace where the launcher is the caller again."""
    argv = ["unshare", "--mount", sys.executable, "-u", BROKER_BUS]
    if os.geteuid() != 0:
        argv[1:1] = ["--map-root-user"]
        argv += ["--as", "%d:%d" % (os.geteuid(), os.getegid())]
    # broker_bus.py executes the launcher by its path, as the harness gives it.
    return argv + [shutil.which("dbus-broker-launch") or "/usr/bin/dbus-broker-launch", conf,
                   address]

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


def start_bus(folder, procs, bus="dbus-daemon"):
    """A bus daemon of its own, and its address; other users may connect (VLC refuses to run as
    root). dbus-broker ignores <listen>: broker_bus.py makes the socket of the address it is given,
    and prints that address, then the broker's pid."""
    conf = os.path.join(folder, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONF.format(dir=folder))
    log = open(os.path.join(folder, bus + ".log"), "w")
    if bus == "broker":
        argv, lines = broker_argv(conf, "unix:path=" + os.path.join(folder, "bus")), 2
    else:
        argv, lines = ["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"], 1
    p = procs.spawn(argv, stdout=subprocess.PIPE, stderr=log)
    # Read from the pipe itself: a buffered readline would take the second line into its buffer,
    # where select does not see it.
    out = b""
    end = time.monotonic() + 10
    while out.count(b"\n") < lines and time.monotonic() < end:
        ready, _, _ = select.select([p.stdout], [], [], procs.deadline.cap(end - time.monotonic()))
        procs.deadline.check()
        chunk = os.read(p.stdout.fileno(), 4096) if ready else b""
        if not chunk:
            break
        out += chunk
    got = [line.strip() for line in out.decode().splitlines() if line.strip()]
    if len(got) < lines:
        with open(log.name, errors="replace") as f:
            said = "; ".join(f.read()[-500:].strip().splitlines())
            raise Failure("%s did not start: %s" % (BUS_PACKAGES[bus], said))
    return got[0]


def names_on_bus(procs, env):
    rc, out = procs.run(["dbus-send", "--session", "--print-reply",
                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.ListNames"], env=env)
    return re.findall(r'string "([^"]*)"', out) if rc == 0 else []


def short_name(bus_name):
    """What mpris-status shows: every "org.mpris.MediaPlayer2." cut out."""
    return bus_name.replace(PREFIX, "")
