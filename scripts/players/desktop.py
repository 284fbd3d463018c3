"""The headless desktop the players share: a display (Xvfb) and a sound server (a PulseAudio null
sink), each started the first time a player needs it."""

import os
import select
import subprocess
import time

from .processes import Failure, Skip, say, stop


class Desktop:
    def __init__(self, top, packages, procs):
        self.top = top
        self.packages = packages
        self.procs = procs
        self.display = None
        self.runtime = None  # XDG_RUNTIME_DIR of the sound server
        self.xvfb = None

    def need_display(self):
        if self.display and self.xvfb.poll() is None:
            return self.display
        if self.display:
            say("Xvfb %s had ended (exit %s): %s" % (self.display, self.xvfb.returncode,
                                                      self.xvfb_log()))
        if not self.packages.install(["xvfb", "xauth"]):
            raise Skip("xvfb cannot be installed")
        read, write = os.pipe()
        self.xvfb = self.procs.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.top, "xvfb.log"), "a"))
        os.close(write)
        # Xvfb writes the number and the newline in two writes, and dies if the second finds the
        # pipe closed: read up to the newline.
        got = b""
        end = time.monotonic() + self.procs.deadline.cap(15)
        while not got.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([read], [], [], max(0, end - time.monotonic()))
            chunk = os.read(read, 64) if ready else b""
            if not chunk:
                break
            got += chunk
        os.close(read)
        self.procs.deadline.check()
        number = got.decode().strip() if got.endswith(b"\n") else ""
        if not number:
            raise Failure("Xvfb did not start: " + self.xvfb_log())
        self.display = ":" + number
        return self.display

    def xvfb_log(self):
        with open(os.path.join(self.top, "xvfb.log"), errors="replace") as f:
            return f.read()[-1000:]

    def running(self):
        """What the failure of a player with a window should show of the display."""
        return "Xvfb %s (%s): %s" % (self.display, "running" if self.xvfb.poll() is None
                                     else "ended", self.xvfb_log())

    def need_sound(self):
        if self.runtime:
            return self.runtime
        if not self.packages.install(["pulseaudio"]):
            raise Skip("pulseaudio cannot be installed")
        self.runtime = os.path.join(self.top, "runtime")
        os.mkdir(self.runtime, 0o700)
        rc, _ = self.procs.run(["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                                "--load=module-null-sink sink_name=null",
                                # Anonymous: each player has a home of its own, without the
                                # cookie.
                                "--load=module-native-protocol-unix auth-anonymous=1"],
                               env=self._pulse_env(), timeout=30)
        end = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.runtime, "pulse", "native")):
            if rc != 0 or time.monotonic() > end:
                raise Failure("pulseaudio did not start")
            self.procs.deadline.sleep(0.05)
        return self.runtime

    def _pulse_env(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, HOME=self.runtime)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return env

    def close(self):
        """Not bounded by the deadline's end: it runs after it too."""
        if self.runtime:
            try:
                subprocess.run(["pulseaudio", "--kill"], env=self._pulse_env(), timeout=15,
                               stdin=subprocess.DEVNULL, capture_output=True)
            except (subprocess.TimeoutExpired, OSError):
                pass
        stop(self.xvfb)
