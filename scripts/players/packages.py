"""Debian packages: what is installed, and installing the rest through scripts/setup, which knows
root from sudo and waits for another apt at work."""

import os
import re
import shutil

from .processes import say


class Packages:
    def __init__(self, root, procs, allowed):
        self.setup = os.path.join(root, "scripts", "setup")
        self.procs = procs
        self.allowed = allowed
        self.lists_fetched = False  # once per check: a player's packages are looked up in them

    def installed(self, pkg):
        rc, out = self.procs.run(["dpkg-query", "-W", "-f=${Status}", pkg])
        return rc == 0 and "install ok installed" in out

    def version(self, pkg):
        rc, out = self.procs.run(["dpkg-query", "-W", "-f=${Version}", pkg])
        return out.strip() if rc == 0 else "?"

    def offered(self, pkg):
        rc, out = self.procs.run(["apt-cache", "policy", pkg])
        return rc == 0 and re.search(r"Candidate: (?!\(none\))\S", out) is not None

    def install(self, pkgs):
        """Installs what is missing of pkgs; True when all are there afterwards. Nothing is tried
        when one of them is not offered: apt would install none of them anyway, and the player is
        then reported as not checked."""
        missing = [p for p in pkgs if not self.installed(p)]
        if not missing:
            return True
        if not self.allowed or (os.geteuid() != 0 and not shutil.which("sudo")):
            return False
        if not self.lists_fetched:
            self.procs.run([self.setup, "--lists"], timeout=900)
            self.lists_fetched = True
        if not all(self.offered(p) for p in missing):
            return False
        say("installing " + " ".join(missing))
        # Only these: the build's packages came with the build, or are not wanted (--binary).
        env = dict(os.environ, MPRIS_SETUP_EXTRA=" ".join(missing))
        self.procs.run([self.setup, "--extra-only"], timeout=1500, env=env)
        return all(self.installed(p) for p in pkgs)
