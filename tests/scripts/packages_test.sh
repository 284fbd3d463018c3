#!/usr/bin/env bash
# The test of scripts/lib/packages.bash's package_offered against apt-cache policy's output, from
# a stand-in apt-cache: a name apt knows is offered by its own candidate only, and a name that
# apt took as a pattern (no package lists yet) is not offered because other packages are.
set -euo pipefail
lib=$(cd "$(dirname "$0")/../.." && pwd)/scripts/lib/packages.bash
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mpris-status-packages.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# What apt-cache policy prints, from the file the case names.
cat >"$tmp/apt-cache" <<'SH'
#!/bin/sh
cat "$POLICY"
SH
chmod +x "$tmp/apt-cache"

# No lists: "g++" read as a pattern finds the installed packages with a g in their names.
cat >"$tmp/pattern" <<'TXT'
gcc-14-base:
  Installed: 14.2.0-19
  Candidate: 14.2.0-19
  Version table:
 *** 14.2.0-19 100
        100 /var/lib/dpkg/status
gpgv:
  Installed: 2.4.7-21
  Candidate: 2.4.7-21
TXT
cat >"$tmp/listed" <<'TXT'
g++:
  Installed: (none)
  Candidate: 4:14.2.0-1
  Version table:
     4:14.2.0-1 500
        500 http://deb.debian.org/debian trixie/main amd64 Packages
TXT
cat >"$tmp/none" <<'TXT'
g++:
  Installed: (none)
  Candidate: (none)
  Version table:
TXT

failed=0
check() {
  local policy=$1 want=$2 got=no
  if POLICY=$tmp/$policy PATH=$tmp:$PATH bash -c 'source "$1"; package_offered g++' sh "$lib"; then
    got=yes
  fi
  if [[ $got == "$want" ]]; then
    echo "ok: $policy: g++ offered: $got"
  else
    echo "FAIL: $policy: g++ offered: $got, want $want"
    failed=1
  fi
}
check pattern no
check listed yes
check none no
exit "$failed"
