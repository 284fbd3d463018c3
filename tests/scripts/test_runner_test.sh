#!/usr/bin/env bash
# The test of scripts/test itself: a row fails when any one of its commands fails, not only its
# last, the runner stops there with a non-zero status and names the row, and a row that passes
# lets the run pass. The rows come from a file of their own (--rows-from), so nothing is built.
set -euo pipefail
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
ROWS

passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
bad() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }

# expect <rows> <wanted status: 0 or fail> <what the output must say>
expect() {
  local rows=$1 want=$2 says=$3 rc=0
  # shellcheck disable=SC2086  # the rows are words
  "$runner" --rows-from "$tmp/rows.bash" $rows >"$tmp/out" 2>&1 </dev/null || rc=$?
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

echo "test_runner_test: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
