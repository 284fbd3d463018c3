#!/usr/bin/env bash
# The test of scripts/test itself: a row fails when any one of its commands fails, not only its
# last, the runner stops there with a non-zero status and names the row, and a row that passes
# lets the run pass. A row that cannot run here (the broker row without a mount namespace, in a
# container or chroot) lets every other row run and is named with its reason at the end; the run
# passes, but not under CI=true. The rows come from a file of their own (--rows-from), so nothing
# is built; the broker row's own check runs against an unshare that always fails.
set -euo pipefail
# CI's own CI=true would turn every case's not-run row into a failure: only the cases that ask
# for it run under CI=true.
unset CI
runner=$(dirname "$0")/../../scripts/test

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mpris-status-runner.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/rows.bash" <<'ROWS'
helper_fails() { false; echo "helper: went on after its failure"; }
row_passes() { true; echo "passes: done"; }
row_middle-fails() { true; false; echo "middle-fails: went on after its failure"; }
row_pipe-fails() { false | cat; echo "pipe-fails: went on after its failure"; }
row_helper-fails() { helper_fails; echo "helper-fails: went on after its failure"; }
row_subst-fails() { local x; x=$(false; echo "subst"); echo "subst-fails: went on ($x)"; }
row_cannot() { cannot_run_here "no frobnicator here"; echo "cannot: went on after its failure"; }
row_exits-77() { (exit 77); echo "exits-77: went on after its failure"; }
row_passes-too() { echo "passes-too: done"; }
# The real broker row, where unshare fails as it does in a chroot: it must stop before building.
row_broker-here() { PATH="$FAKE_BIN:$PATH" row_broker; }
ROWS
mkdir "$tmp/bin"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$tmp/bin/unshare"
chmod +x "$tmp/bin/unshare"
export FAKE_BIN=$tmp/bin

passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }

# expect <rows> <wanted status: 0 or fail> <what the output must say> [<what its last line says>]
# CI is unset but where the caller sets it (CI=true expect ...).
expect() {
  local rows=$1 want=$2 says=$3 last=${4:-} rc=0
  # shellcheck disable=SC2086  # the rows are words
  CI=${CI:-} "$runner" --rows-from "$tmp/rows.bash" $rows >"$tmp/out" 2>&1 </dev/null || rc=$?
  local out
  out=$(cat "$tmp/out")
  local why=()
  if [[ $want == 0 ]]; then
    [[ $rc -eq 0 ]] || why+=("exit status $rc")
  else
    [[ $rc -ne 0 ]] || why+=("exit status 0")
    [[ $out != *"all rows passed"* ]] || why+=("says all rows passed")
  fi
  [[ $out == *"$says"* ]] || why+=("no '$says'")
  [[ -z $last || $(tail -n1 "$tmp/out") == *"$last"* ]] || why+=("last line not '$last'")
  [[ $out != *"went on after its failure"* ]] || why+=("a row went on after a failed command")
  if [[ ${#why[@]} -eq 0 ]]; then
    ok "scripts/test $rows: $says"
  else
    bad "scripts/test $rows: $(
      IFS=,
      echo "${why[*]}"
    )"
    sed 's/^/  | /' "$tmp/out" >&2
  fi
}

expect "passes" 0 "== all rows passed"
expect "middle-fails" fail "row middle-fails FAILED"
expect "pipe-fails" fail "row pipe-fails FAILED"
expect "helper-fails" fail "row helper-fails FAILED"
expect "subst-fails" fail "row subst-fails FAILED"
expect "passes middle-fails passes" fail "row middle-fails FAILED"
expect "no-such-row" fail "unknown row no-such-row"
expect "passes cannot passes-too" 0 "passes-too: done" "cannot           not run: no frobnicator here"
expect "cannot passes" 0 "== every row passed but those not run: cannot"
CI=true expect "passes cannot passes-too" fail "row cannot cannot run here, and CI (CI=true) needs every row"
expect "exits-77 passes" fail "row exits-77 FAILED (status 77)"
expect "broker-here passes" 0 "broker-here      not run: no private mount namespace" \
  "not run: no private mount namespace for dbus-broker here"
CI=true expect "broker-here" fail "unshare failed: Operation not permitted"
expect "broker-here passes" 0 "passes: done"

# --help is the usage at the script's head, not an unknown row.
rc=0
help=$("$runner" --help 2>&1) || rc=$?
if [[ $rc -eq 0 && $help == *"scripts/test [ROW...]"* && $help == *"broker "* && $help != *"unknown row"* ]]; then
  ok "scripts/test --help: the usage"
else
  bad "scripts/test --help: status $rc, ${help:0:200}"
fi

echo "test_runner_test: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
