#!/usr/bin/env bash
# scripts/test told to end mid-build, once by SIGTERM and once by SIGINT (to
# its own process, as a supervisor or kill sends it): within a few seconds
# nothing it started is left running. It runs in a scratch copy of the tree
# with a build folder of its own, and is found again by a token in the
# environment of everything it starts. Exit 77 (skipped) when run by the
# scripts/test it starts, which never gets that far unless the stop failed.
set -euo pipefail
if [ -n "${MORVO_STOP_TOKEN:-}" ]; then
  echo "stop: skipped inside the scripts/test it stopped"
  exit 77
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }

# PIDs of live processes whose environment holds token $1.
holding() {
  grep -lzxF "MORVO_STOP_TOKEN=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||' || true
}

# Whether one of them is a compiler at work.
compiling() {
  local pid
  for pid in $(holding "$1"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = cc1plus ] && return 0
  done
  return 1
}

leftovers=()
cleanup() {
  if ((${#leftovers[@]})); then kill -KILL "${leftovers[@]}" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

tar -C "$source_dir" --exclude=./build --exclude=./node_modules --exclude=./.git -cf - . | tar -C "$scratch" -xf -
# scripts/deps then finds the packages in place and installs nothing.
ln -s "$source_dir/node_modules" "$scratch/node_modules"

for signal in TERM INT; do
  token="$signal-$$-$RANDOM"
  # As from a terminal: SIGINT at its default, not ignored as for a job started with &.
  MORVO_STOP_TOKEN=$token env --default-signal=INT "$scratch/scripts/test" >"$scratch/test-$signal.log" 2>&1 &
  script=$!
  # Mid-build: once a compiler runs.
  for _ in $(seq 1200); do
    compiling "$token" && break
    kill -0 "$script" 2>/dev/null || fail "scripts/test ended before building: $(cat "$scratch/test-$signal.log")"
    sleep 0.25
  done
  kill -"$signal" "$script"
  wait "$script" || true
  left=""
  for _ in $(seq 40); do
    left=$(holding "$token")
    [ -z "$left" ] && break
    sleep 0.25
  done
  if [ -n "$left" ]; then
    read -ra leftovers <<<"$(echo $left)"
    fail "SIG$signal: still running 10 s after scripts/test ended:"$'\n'"$(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
  fi
  rm -rf "$scratch/build"
done
echo "stop: ok"
