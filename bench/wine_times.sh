#!/usr/bin/env bash
# The Windows executable under Wine beside the Linux one on the same machine: `start --yes` of
# the practice manifest and its `submit`, each run in a fresh data home and workspace, and one
# hook process (its envelope spooled: no recorder listens) against a trivial program, the floor
# under each system (/bin/true; a Windows program whose main returns at once, built here).
# Prints min, median and max in ms of each. Run by hand, after scripts/test-windows has built
# both sides:
#   bench/wine_times.sh [--dist] [RUNS]
# --dist also times the hook and --version of the executable as shipped
# (build-windows/dist/vantorque.exe, stripped) in the same sitting, beside the build's own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dist=""
if [ "${1:-}" = --dist ]; then dist="$root/build-windows/dist/vantorque.exe"; shift; fi
runs="${1:-5}"
linux="$root/build/vantorque"
windows="$root/build-windows/vantorque.exe"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
command -v wine64 >/dev/null && wine=wine64
command -v wineserver >/dev/null && wineserver=wineserver
for f in "$linux" "$windows" $dist; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build both sides first" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/vq-wine-times.XXXXXX")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The prefix's server stays up, so no run pays for starting it.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1

printf 'int main(void) { return 0; }\n' >"$work/trivial.c"
x86_64-w64-mingw32-gcc -O2 -o "$work/trivial.exe" "$work/trivial.c"

winpath() { echo "Z:$1" | tr / '\\'; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
stats() {  # name, then the times
  local name="$1"; shift
  local sorted=($(printf '%s\n' "$@" | sort -n))
  local n=${#sorted[@]}
  printf '%-30s min %6s  median %6s  max %6s ms  (%s runs)\n' "$name" "${sorted[0]}" \
    "${sorted[$(( (n - 1) / 2 ))]}" "${sorted[$(( n - 1 ))]}" "$n"
}

# A path as system $1 ("linux" or "wine") names it.
host_path() { if [ "$1" = linux ]; then echo "$2"; else winpath "$2"; fi; }
# vantorque of system $1 with the data home $2/data (and, on Linux, the home $2), the rest its
# arguments.
vq() {
  local sys="$1" home="$2"; shift 2
  if [ "$sys" = linux ]; then
    HOME="$home" VANTORQUE_HOME="$home/data" "$linux" "$@"
  else
    VANTORQUE_HOME="$(winpath "$home/data")" "$wine" "$windows" "$@"
  fi
}
# Fails the benchmark unless the command's output file $2 holds $3.
expect() {
  grep -q "$3" "$2" || { echo "$1 failed:" >&2; cat "$2" >&2; exit 1; }
}

# One start and submit of the practice manifest with system $1.
declare -a start_times submit_times
record_once() {
  local sys="$1" home="$work/run-$RANDOM$RANDOM"
  mkdir -p "$home/data" "$home/w"
  local t0 t1 t2
  t0=$(now_ms)
  vq "$sys" "$home" start "$(host_path "$sys" "$root/examples/practice.toml")" --yes \
    --dir "$(host_path "$sys" "$home/w")" >"$home/start.out" 2>&1
  t1=$(now_ms)
  vq "$sys" "$home" submit >"$home/submit.out" 2>&1
  t2=$(now_ms)
  expect "$sys start" "$home/start.out" "Recording."
  expect "$sys submit" "$home/submit.out" "submitted."
  start_times+=($((t1 - t0)))
  submit_times+=($((t2 - t1)))
}

# Each of `runs` runs of the command, timed.
time_runs() {
  local name="$1"; shift
  local times=() t0
  "$@" >/dev/null 2>&1 </dev/null || true  # warm-up
  for ((i = 0; i < runs; i++)); do
    t0=$(now_ms)
    "$@" >/dev/null 2>&1 </dev/null || true
    times+=($(( $(now_ms) - t0 )))
  done
  stats "$name" "${times[@]}"
}

for sys in linux wine; do
  start_times=(); submit_times=()
  record_once "$sys"  # warm-up
  start_times=(); submit_times=()
  for ((i = 0; i < runs; i++)); do record_once "$sys"; done
  stats "$sys start --yes" "${start_times[@]}"
  stats "$sys submit" "${submit_times[@]}"
done

hook_home="$work/hook"
mkdir -p "$hook_home/data"
# The event comes from a file: a Windows program under Wine cannot look into a pipe that a Linux
# process made (PeekNamedPipe says it is not supported), so a hook fed by one would time only its
# giving up. An AI tool on Windows hands the hook a pipe of its own system, which it can.
event="$work/hook-event.json"
printf '%s' '{"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"hello"}' >"$event"
hook_linux() { vq linux "$hook_home" hook claude-code --session ses_bench <"$event"; }
hook_wine() { vq wine "$hook_home" hook claude-code --session ses_bench <"$event"; }
time_runs "linux hook claude-code" hook_linux
time_runs "linux /bin/true" /bin/true
time_runs "wine hook claude-code" hook_wine
if [ -n "$dist" ]; then
  hook_dist() {
    VANTORQUE_HOME="$(winpath "$hook_home/data")" "$wine" "$dist" \
      hook claude-code --session ses_bench <"$event"
  }
  time_runs "wine hook (dist, stripped)" hook_dist
  time_runs "wine --version" "$wine" "$windows" --version
  time_runs "wine --version (dist)" "$wine" "$dist" --version
fi
# Every hook run spooled its event: a hook that gave up would have been timed for nothing.
hooks=2
if [ -n "$dist" ]; then hooks=3; fi
spooled=$(wc -l <"$hook_home/data/spool/ses_bench.ndjson" 2>/dev/null || echo 0)
if [ "$spooled" -ne $(( hooks * (runs + 1) )) ]; then
  echo "the hooks spooled $spooled events of $(( hooks * (runs + 1) ))" >&2
  exit 1
fi
time_runs "wine trivial program" "$wine" "$work/trivial.exe"
