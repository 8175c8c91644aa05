#!/usr/bin/env bash
# Time from `vantorque start MANIFEST --yes` to "Recording." (the command's exit), each run in a
# fresh temporary home and workspace; the recorder each run leaves is stopped afterwards.
# Prints every run and the median. Run by hand: bench/start_time.sh build/vantorque [MANIFEST] [N]
set -euo pipefail
exe="$(realpath "${1:?usage: start_time.sh VANTORQUE [MANIFEST] [RUNS]}")"
manifest="$(realpath "${2:-$(dirname "$0")/../examples/practice.toml}")"
runs="${3:-10}"
times=()
for ((i = 1; i <= runs; i++)); do
  tmp="$(mktemp -d)"
  start=$(date +%s%N)
  if ! HOME="$tmp" VANTORQUE_HOME="$tmp/data" "$exe" start "$manifest" --yes --dir "$tmp/w" \
      >"$tmp/out" 2>&1; then
    echo "run $i failed:" >&2; cat "$tmp/out" >&2; exit 1
  fi
  end=$(date +%s%N)
  grep -q "Recording." "$tmp/out" || { echo "run $i: no banner" >&2; exit 1; }
  ms=$(( (end - start) / 1000000 ))
  times+=("$ms")
  echo "run $i: ${ms} ms"
  for status in "$tmp"/data/sessions/*/status.json; do
    pid=$(sed -n 's/^  "pid": \([0-9]*\),$/\1/p' "$status" 2>/dev/null || true)
    [[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null || true
  done
  sleep 0.5
  rm -rf "$tmp"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "median of $runs: ${sorted[$(( (runs - 1) / 2 ))]} ms"
