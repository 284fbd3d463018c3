#!/usr/bin/env bash
# The test of scripts/check-hardening's stack clash probes: a tiny hardened program whose one
# other function holds a probe as one compiler writes it (written in inline assembly, so every
# form is checked with whichever compiler is here) must pass, and one whose page is taken but
# not touched as a probe must fail. Needs a C compiler, hardening-check and objdump.
#
#   tests/scripts/check_hardening_test.sh     CC picks the compiler (default cc)
# shellcheck disable=SC2016  # the instructions are AT&T syntax, not expansions
set -euo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-hardening
cc=${CC:-cc}

if [[ $(uname -m) != x86_64 ]]; then
  echo "check_hardening_test: the probes are x86-64 instructions; nothing to check here"
  exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mpris-status-hardening.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Everything else that check-hardening asks for: a fortified snprintf, the stack protector,
# endbr64 and the IBT note, PIE and full RELRO. No frame of main is large enough for a probe.
cat >"$tmp/main.c" <<'C'
#include <stdio.h>
int main(int argc, char **argv) {
  char line[16];
  snprintf(line, (size_t)argc * 8, "%s", argv[0]);
  return puts(line) < 0;
}
C
# shellcheck disable=SC2054  # the linker's option is one word
flags=(-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fcf-protection -fPIE -pie
  -Wl,-z,relro,-z,now)

passed=0 failed=0
# case <pass|fail> <instructions after the page is taken> <what writes it>
case_() {
  local want=$1 insn=$2 what=$3 rc=0
  local asm="sub \$0x1000,%%rsp\\n\\t${insn//%/%%}\\n\\tadd \$0x1000,%%rsp"
  printf 'void probe(void) { __asm__ volatile("%s" ::: "memory"); }\n' "$asm" >"$tmp/probe.c"
  "$cc" "${flags[@]}" -fno-stack-clash-protection -o "$tmp/prog" "$tmp/main.c" "$tmp/probe.c"
  "$check" "$tmp/prog" >"$tmp/out" 2>&1 || rc=$?
  if { [[ $want == pass ]] && [[ $rc -eq 0 ]]; } ||
    { [[ $want == fail ]] && [[ $rc -ne 0 ]] && grep -q 'no stack probe found' "$tmp/out"; }; then
    echo "ok: $want: $insn ($what)"
    passed=$((passed + 1))
  else
    echo "FAIL: expected $want (status $rc): $insn ($what)" >&2
    sed 's/^/  | /' "$tmp/out" >&2
    failed=$((failed + 1))
  fi
}

case_ pass 'orq $0x0,(%rsp)' "gcc 12 and 14"
case_ pass 'orb $0x0,(%rsp)' "gcc 16"
case_ pass 'orl $0x0,(%rsp)' "a probe of four bytes"
case_ pass 'orq $0x0,0x10(%rsp)' "at an offset from the new top"
case_ pass 'movq $0x0,(%rsp)' "clang 14 to 21"
case_ fail 'mov %rax,(%rsp)' "a store of a register, not a probe"
case_ fail 'orq $0x1,(%rsp)' "not a zero"
case_ fail 'orq $0x0,(%rbp)' "not the stack"
case_ fail 'nop' "the page is never touched"

echo "check_hardening_test: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
