"""Processes: every one started in a group of its own, waited for within bounds, ended by pid.

The whole check has one Deadline, handed down to every wait: a wait that would end past it stops
at it and raises OutOfTime, so the check ends where it waits, never at an arbitrary line.
"""

import os
import signal
import subprocess
import time


def say(msg):
    print("check-players: " + msg, flush=True)


class Skip(Exception):
    """The player (or the whole check) cannot run here: reported as not checked."""


class Failure(Exception):
    """The player ran, and what was seen is wrong."""


class OutOfTime(Exception):
    """The whole check's time is up. Not a Failure: no player's retry or fallback may take it."""


class Deadline:
    """The end of the whole check, on the monotonic clock."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds

    def left(self):
        return self.end - time.monotonic()

    def check(self):
        if self.left() <= 0:
            raise OutOfTime(self.seconds)

    def cap(self, seconds):
        """seconds, or what is left of the check when that is less; OutOfTime when nothing is."""
        self.check()
        return min(seconds, self.left())

    def sleep(self, seconds):
        time.sleep(self.cap(seconds))


class Processes:
    """The children of one check, so that each can be ended by its pid and its group."""

    def __init__(self, deadline):
        self.deadline = deadline
        self.children = []

    def spawn(self, argv, **kw):
        """A child in a process group of its own, so that it ends with everything it started."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.children.append(p)
        return p

    def stop_all(self, keep=()):
        """Ends every child but those in keep, the newest first."""
        for p in reversed([c for c in self.children if c not in keep]):
            stop(p)
        self.children[:] = [c for c in self.children if c in keep]

    def run(self, argv, timeout=15, env=None):
        """Runs a command to its end within timeout (and the deadline); its status and stdout.
        A time-out is status 124, a command that cannot start 127, as the shell has them."""
        limit = self.deadline.cap(timeout)
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=limit, env=env,
                               stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            self.deadline.check()
            return 124, ""
        except OSError as e:
            return 127, str(e)
        return r.returncode, r.stdout

    def wait_for(self, pred, seconds, what, proc=None, log=None):
        """Until pred() holds, for at most seconds; a Failure when proc ends first or time is up."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if proc is not None and proc.poll() is not None:
                raise Failure("%s exited with %s: %s" % (what, proc.returncode, log() if log else ""))
            if pred():
                return
            self.deadline.sleep(0.1)
        raise Failure("%s: not within %d s%s" % (what, seconds, ": " + log() if log else ""))

    def wait_exit(self, proc, seconds):
        """proc's exit status, or None when it still runs after seconds."""
        try:
            return proc.wait(self.deadline.cap(seconds))
        except subprocess.TimeoutExpired:
            self.deadline.check()
            return None


def stop(p, grace=3.0):
    """Ends one child and its process group: SIGTERM, then SIGKILL after the grace time. Not
    bounded by the deadline: it is what runs once the time is up."""
    if p is None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(p.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            p.wait(grace)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(p.pid, signal.SIGKILL)  # what the group left behind
    except (ProcessLookupError, PermissionError):
        pass
