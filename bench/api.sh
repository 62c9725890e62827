#!/usr/bin/env bash
# How fast the control server answers the page's poll with 1,000 items in the list: the median
# time of one "/api/state" answer, then requests per second under 32 concurrent connections for
# 10 s (wrk). Everything runs on 127.0.0.1; the program is started and stopped by this script.
#
#   bench/api.sh                 # uses build/src/quillax
#   QUILLAX=path ITEMS=1000 DURATION=10s bench/api.sh
set -euo pipefail

QUILLAX=${QUILLAX:-build/src/quillax}
ITEMS=${ITEMS:-1000}
DURATION=${DURATION:-10s}
[ -x "$QUILLAX" ] || { echo "no program at $QUILLAX (make build first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/qx-api-bench-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A list of ITEMS downloads in every state, with segments, as the program stores it.
mkdir -p "$work/cfg/Quillax"
python3 - "$work/cfg/Quillax/telechargements.json" "$ITEMS" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
states = ["queued", "paused", "error", "completed"]
items = []
for i in range(n):
    size = 10_000_000 + i
    items.append({
        "id": f"{i:016x}", "url": f"https://files.example/dir/file-{i}.mkv", "filename": f"file-{i}.mkv",
        "folder": "/tmp/dl", "category": "Vidéos", "error": "HTTP 503 Service Unavailable" if i % 4 == 2 else "",
        "size": size, "resumable": True, "connections": 8, "state": states[i % 4],
        "segments": [{"start": k * size // 8, "end": (k + 1) * size // 8 - 1, "done": size // 16} for k in range(8)],
        "added": f"2026-12-{1 + i % 28:02d}T10:00:{i % 60:02d}Z"})
    if not items[-1]["error"]:
        del items[-1]["error"]
json.dump(items, open(path, "w"))
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$work XDG_CONFIG_HOME=$work/cfg XDG_DATA_HOME=$work/share PATH=/usr/bin:/bin \
  "$QUILLAX" --port "$port" --no-browser >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/ping" >/dev/null 2>&1 && break
  sleep 0.1
done
url="http://127.0.0.1:$port/api/state?since=-1"
count=$(curl -s -H 'X-Quillax: 1' "$url" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["items"]))')
bytes=$(curl -s -H 'X-Quillax: 1' "$url" | wc -c)
echo "items in the state document: $count ($bytes bytes)"

times=()
for _ in $(seq 51); do
  times+=("$(curl -s -o /dev/null -H 'X-Quillax: 1' -w '%{time_total}' "$url")")
done
median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)] * 1000}')
echo "median time of one /api/state answer: ${median} ms"

echo "wrk, 32 connections, $DURATION:"
wrk -t2 -c32 -d"$DURATION" -H 'X-Quillax: 1' "$url" | tee "$work/wrk.txt" | sed 's/^/  /'
if grep -q 'Non-2xx\|Socket errors' "$work/wrk.txt"; then
  echo "errors during the run" >&2
  exit 1
fi
