"""The release checked: the one this runs on, with mpris-status built here, or another one in a
fresh chroot of it (scripts/release-chroot), where the check runs again from the start."""

import os
import subprocess

from .processes import Failure, say


def os_release(path="/etc/os-release"):
    """The Debian release this runs on: its codename and its name, from os-release."""
    fields = {}
    try:
        with open(path) as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    fields[key] = value.strip('"')
    except OSError:
        pass
    return fields.get("VERSION_CODENAME", ""), fields.get("PRETTY_NAME", "an unknown release")


def build_binary(root, procs):
    """mpris-status built in build-players, after scripts/setup has installed the build tools."""
    try:
        if subprocess.call([os.path.join(root, "scripts", "setup")],
                           timeout=procs.deadline.cap(1500)) != 0:
            raise Failure("scripts/setup failed")
        build = os.path.join(root, "build-players")
        for argv in (["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DBUILD_TESTING=OFF"],
                     ["ninja", "-C", build, "mpris-status"]):
            if subprocess.call(argv, stdout=subprocess.DEVNULL,
                               timeout=procs.deadline.cap(900)) != 0:
                raise Failure("building mpris-status failed: " + " ".join(argv))
    except subprocess.TimeoutExpired:
        procs.deadline.check()
        raise Failure("building mpris-status did not end in time")
    return os.path.join(build, "mpris-status")


def chroot_argv(root, args):
    """The command that runs this check with the same options in a chroot of args.release. A
    minbase chroot has no python3 yet: scripts/setup installs it with the build tools."""
    passed = ["--players", args.players, "--timeout", str(args.timeout)] + (
        ["--keep"] if args.keep else []) + (["--list"] if args.list else [])
    return [os.path.join(root, "scripts", "release-chroot"), args.release, "--", "bash", "-c",
            'bash scripts/setup && exec scripts/check-players "$@"', "check-players"] + passed


def in_release_chroot(root, args):
    """Runs this check again, inside a fresh chroot of another release; its status."""
    argv = chroot_argv(root, args)
    if not os.access(argv[0], os.X_OK):
        say("FAILED: no %s to make the chroot with" % argv[0])
        return 1
    if args.keep:
        say("the logs stay in the chroot's /tmp: set MPRIS_KEEP_CHROOT=1 to keep it")
    say("in a %s chroot: %s" % (args.release, " ".join(argv[1:])))
    # The chroot is made and the packages fetched before the check's own limit starts.
    limit = args.timeout + 1200
    p = subprocess.Popen(argv)
    try:
        return p.wait(limit)
    except subprocess.TimeoutExpired:
        say("FAILED: the %s chroot's check took longer than %d s" % (args.release, limit))
        p.terminate()  # release-chroot unmounts and deletes the chroot on SIGTERM
        p.wait(120)
        return 1
    finally:
        if p.poll() is None:
            p.kill()
