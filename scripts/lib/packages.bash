# shellcheck shell=bash
# Sourced by the scripts that choose Debian package names the release has: the versioned
# compilers differ between releases (Debian 12's clang is 14, with other clang-N beside it;
# 13's is 19), so no name is written down that one of them lacks. Needs apt's package lists:
# on a machine without them, scripts/setup --lists fetches them first.
#
#   package_offered NAME   true when apt can install NAME here
#   newest_clang           the newest clang-N package the release offers
#   clang_runtime          the sanitizers' and libFuzzer's runtime for the release's clang

package_offered() {
  # Only the block of that very name: a name apt does not know (no lists yet) is taken as a
  # pattern, and "g++" would then find the candidates of the packages installed. Read to the
  # end: grep -q would stop early, and under pipefail apt-cache's SIGPIPE says no.
  [[ $(apt-cache policy "$1" 2>/dev/null | awk -v name="$1:" '
    /^[^ ]/ { inside = ($0 == name) }
    inside && $1 == "Candidate:" { print $2 }') == [0-9]* ]]
}

packages_listed() {
  package_offered g++ || scripts/setup --lists
}

newest_clang() {
  packages_listed
  local n
  for n in $(apt-cache pkgnames clang- | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
    if package_offered "clang-$n"; then
      echo "clang-$n"
      return
    fi
  done
  # Every Debian release has one; without it the lists are broken, and the row would test the
  # default clang under another name.
  echo "packages: apt offers no clang-N package here" >&2
  return 1
}

clang_runtime() {
  packages_listed
  if package_offered libclang-rt-dev; then
    echo libclang-rt-dev
    return
  fi
  # Without the unversioned name: the one of the clang-N that clang stands for.
  local n
  n=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\).*/\1/p' |
    head -n1)
  [[ -n $n ]] || { echo "packages: apt knows no clang here" >&2; return 1; }
  echo "libclang-rt-$n-dev"
}
