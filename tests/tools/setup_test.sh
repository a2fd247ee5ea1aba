#!/usr/bin/env bash
# tools/setup on a machine where every package is missing, with stand-ins for
# dpkg-query, id, apt-get and sudo on a PATH that holds nothing else: as root
# it installs through apt-get, as a user through sudo, and without sudo it
# names the packages and fails without installing anything.
set -euo pipefail
setup="$1/tools/setup"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# stand-ins <uid> <with sudo: yes|no>
stand_ins() {
  rm -rf "$work/bin" "$work/calls"
  mkdir "$work/bin"
  for tool in grep env; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
  printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
  printf '#!/bin/sh\necho %s\n' "$1" >"$work/bin/id"
  printf '#!/bin/sh\necho "apt-get $*" >>%s\n' "$work/calls" >"$work/bin/apt-get"
  if [ "$2" = yes ]; then printf '#!/bin/sh\necho "sudo" >>%s\nexec "$@"\n' "$work/calls" >"$work/bin/sudo"; fi
  chmod +x "$work"/bin/*
}
run_setup() { PATH="$work/bin" /bin/bash "$setup" "$@" >"$work/out" 2>"$work/err"; }

build="g++ cmake ninja-build pkg-config libssl-dev uuid-dev librados-dev"

stand_ins 0 no
run_setup build || fail "as root: status $?"
expected=$(printf 'apt-get update -qq\napt-get install -y -qq %s' "$build")
[ "$(cat "$work/calls")" = "$expected" ] || fail "as root: $(cat "$work/calls")"
[ "$(cat "$work/out")" = "installing: $build" ] || fail "as root, output: $(cat "$work/out")"

stand_ins 1000 yes
run_setup test || fail "with sudo: status $?"
expected=$(printf 'sudo\napt-get update -qq\nsudo\napt-get install -y -qq %s libgtest-dev libgmock-dev strace groff-base prometheus' "$build")
[ "$(cat "$work/calls")" = "$expected" ] || fail "with sudo: $(cat "$work/calls")"

stand_ins 1000 no
if run_setup; then fail "without sudo: succeeded"; fi
[ ! -e "$work/calls" ] || fail "without sudo: installed $(cat "$work/calls")"
expected=$(printf 'missing Debian packages: %s\ninstall them as root with: apt-get install %s' "$build" "$build")
[ "$(cat "$work/err")" = "$expected" ] || fail "without sudo, message: $(cat "$work/err")"

stand_ins 0 no
if run_setup everything; then fail "unknown word accepted"; fi
[ ! -e "$work/calls" ] || fail "unknown word: installed"

exit $((failures > 0))
