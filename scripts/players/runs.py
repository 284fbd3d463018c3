"""What the whole check shares (its Context), and one player's run: its folder, home, bus,
environment and log."""

import dataclasses
import os
import pwd
import subprocess
import tempfile
import typing

from .bus import start_bus
from .desktop import Desktop
from .packages import Packages
from .processes import Processes


@dataclasses.dataclass
class Context:
    procs: Processes
    packages: Packages
    desktop: Desktop
    top: str  # the scratch folder of the whole check
    binary: str = ""  # the mpris-status checked
    files: typing.List[str] = dataclasses.field(default_factory=list)  # the tagged tracks
    page_url: str = ""  # the browsers' page
    bus: str = "dbus-daemon"  # each run's bus daemon: dbus-daemon or broker (bus.BUSES)

    @property
    def deadline(self):
        return self.procs.deadline


class Run:
    def __init__(self, ctx, player):
        self.ctx = ctx
        self.procs = ctx.procs
        self.key = player.key
        self.player = player
        self.folder = tempfile.mkdtemp(prefix=player.key + ".", dir=ctx.top)
        os.chmod(self.folder, 0o755)
        self.home = os.path.join(self.folder, "home")
        os.mkdir(self.home)
        self.files = ctx.files
        self.media = os.path.dirname(ctx.files[0])
        self.page_url = ctx.page_url
        self.address = start_bus(self.folder, ctx.procs, ctx.bus)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_STARTER_ADDRESS",
                            "DBUS_STARTER_BUS_TYPE", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                            "XDG_CACHE_HOME", "XDG_DATA_HOME", "PULSE_SERVER")}
        env.update(DBUS_SESSION_BUS_ADDRESS=self.address, HOME=self.home,
                   XDG_CONFIG_HOME=self.home + "/.config", XDG_CACHE_HOME=self.home + "/.cache",
                   XDG_DATA_HOME=self.home + "/.local/share",
                   # No dconf service on a private bus, no accessibility bus either.
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", LANG="C.UTF-8")
        if player.display:
            env["DISPLAY"] = ctx.desktop.need_display()
        if player.sound:
            env["XDG_RUNTIME_DIR"] = ctx.desktop.need_sound()
        self.env = env
        self.log = open(os.path.join(self.folder, player.key + ".log"), "w")
        # What the player announces, seen by the daemon's own monitor: it tells a player that
        # did not do what it was asked from a change that mpris-status did not show.
        self.monitor_path = os.path.join(self.folder, "monitor.log")
        self.procs.spawn(["dbus-monitor", "--address", self.address,
                          "type='signal',interface='org.freedesktop.DBus.Properties',"
                          "member='PropertiesChanged'"],
                         stdout=open(self.monitor_path, "w"), stderr=subprocess.STDOUT)
        self.browser_argv = []  # set by a browser's start, for opening its second tab

    def spawn(self, argv, **kw):
        kw.setdefault("env", self.env)
        kw.setdefault("stdout", self.log)
        kw.setdefault("stderr", subprocess.STDOUT)
        return self.procs.spawn(argv, **kw)

    def run(self, argv, timeout=15):
        """A command run to its end in the player's environment: its status and stdout."""
        return self.procs.run(argv, timeout=timeout, env=self.env)

    def announced(self, value):
        """How many times the player's signals have carried this string value so far."""
        with open(self.monitor_path, errors="replace") as f:
            return f.read().count('string "%s"' % value)

    def wait_for(self, pred, seconds, what, proc=None, log=None):
        self.procs.wait_for(pred, seconds, what, proc, log)

    def player_log(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()[-2000:]

    def as_nobody(self):
        """Argument prefix that runs a player as nobody when we are root."""
        if os.geteuid() != 0:
            return []
        nobody = pwd.getpwnam("nobody")
        os.chown(self.home, nobody.pw_uid, nobody.pw_gid)
        return ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                "--clear-groups", "--"]

    def file_of_package(self, package, suffix, default):
        """Where a package put the file whose path ends so (the library directories differ)."""
        rc, out = self.procs.run(["dpkg", "-L", package])
        return next((line for line in out.splitlines() if line.endswith(suffix)), default)
