#!/usr/bin/env bash
# HTTP download speed of Quillax next to aria2c and curl, all fetching the same random file from the
# same nginx on loopback:
#   1. no limit: wall time, CPU time (user + sys) and peak memory of each tool;
#   2. nginx's per-connection limit_rate: how speed grows from one connection to eight.
# Medians of RUNS runs; the tools take turns within each run. Every download is checked byte for byte
# and the script stops loudly on any mismatch.
#
#   bench/http.sh
#   RUNS=5 SIZE=2G LIMITED_SIZE=256M bench/http.sh
#
# Environment:
#   QUILLAX       the binary (default build/src/quillax in this repository)
#   BENCH_DIR     cache of the random files, kept between invocations (default /tmp/qx-bench)
#   RUNS          runs of each tool (default 3)
#   SIZE          file of the unlimited runs (default 1G; K, M, G are powers of 1024)
#   LIMITED_SIZE  file of the rate-limited runs (default 384M)
#   RATE          nginx limit_rate per connection (default 20m)
#   TIMEOUT       seconds allowed to each unlimited download (default 120); rate-limited downloads get
#                 twice their expected time plus 30 s
# Needs nginx, aria2c, curl, GNU time, python3 (scripts/deps.sh installs them).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
QUILLAX=$(realpath -m "${QUILLAX:-$repo/build/src/quillax}")
BENCH_DIR=${BENCH_DIR:-/tmp/qx-bench}
RUNS=${RUNS:-3}
SIZE=${SIZE:-1G}
LIMITED_SIZE=${LIMITED_SIZE:-384M}
RATE=${RATE:-20m}
TIMEOUT=${TIMEOUT:-120}
NGINX=/usr/sbin/nginx

die() {
  echo "http.sh: $*" >&2
  exit 1
}
note() { echo "$*" >&2; }

[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive number, not '$RUNS'"
[[ $TIMEOUT =~ ^[1-9][0-9]*$ ]] || die "TIMEOUT must be a number of seconds, not '$TIMEOUT'"
for s in "$SIZE" "$LIMITED_SIZE"; do
  [[ $s =~ ^[1-9][0-9]*[KMG]?$ ]] || die "sizes are like 512M or 1G, not '$s'"
done
[[ $RATE =~ ^[1-9][0-9]*[kKmM]?$ ]] || die "RATE is an nginx size like 20m, not '$RATE'"
for tool in "$NGINX" aria2c curl /usr/bin/time python3 sha256sum timeout numfmt; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh installs it)"
done

size_bytes=$(numfmt --from=iec "$SIZE")
limited_bytes=$(numfmt --from=iec "$LIMITED_SIZE")
rate_bytes=$(numfmt --from=iec "${RATE^^}")
limited_timeout=$((2 * limited_bytes / rate_bytes + 30))

mkdir -p "$BENCH_DIR/www"
work=$(mktemp -d "$BENCH_DIR/run.XXXXXX")
dl=$work/dl
nginx_pids=()
tool_pid=

cleanup() {
  set +e
  # The tool under measurement runs under timeout, which leads a process group of its own: the
  # whole group goes, and gets 3 s before SIGKILL.
  if [[ -n $tool_pid ]]; then
    kill -TERM -- "-$tool_pid" 2>/dev/null
    for ((i = 0; i < 150; i++)); do
      kill -0 -- "-$tool_pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL -- "-$tool_pid" 2>/dev/null
    wait "$tool_pid" 2>/dev/null
  fi
  for pid in "${nginx_pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# SIGTERM, then SIGKILL after 3 s; always reaped.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts nginx serving $BENCH_DIR/www with limit_rate $1 (empty: none); sets nginx_pid and nginx_port.
start_nginx() {
  local rate=$1 prefix port pid deadline
  prefix=$(mktemp -d "$work/nginx.XXXXXX")
  mkdir -p "$prefix/tmp"
  for _ in 1 2 3 4; do
    port=$(free_port)
    {
      # A single process keeps the stop simple; as root it keeps root's rights to read the files.
      [[ $(id -u) -eq 0 ]] && echo "user root;"
      echo "master_process off;"
      echo "pid \"$prefix/nginx.pid\";"
      echo "lock_file \"$prefix/nginx.lock\";"
      echo "error_log \"$prefix/error.log\" warn;"
      echo "events { worker_connections 1024; }"
      echo "http {"
      echo "  access_log off; default_type application/octet-stream;"
      echo "  sendfile on; tcp_nopush on; keepalive_timeout 60s; keepalive_requests 100000;"
      for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path \"$prefix/tmp/$t\";"; done
      echo "  server {"
      echo "    listen 127.0.0.1:$port;"
      echo "    root \"$BENCH_DIR/www\";"
      [[ -n $rate ]] && echo "    limit_rate $rate;"
      echo "    location / { }"
      echo "  }"
      echo "}"
    } >"$prefix/nginx.conf"
    rm -f "$prefix/nginx.pid"
    "$NGINX" -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log" -g "daemon off;" \
      </dev/null >"$prefix/stderr.log" 2>&1 &
    pid=$!
    nginx_pids+=("$pid")
    deadline=$((SECONDS + 6))
    while true; do
      if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null || true
        grep -q "Address already in use" "$prefix/error.log" "$prefix/stderr.log" && continue 2
        die "nginx did not start: $(cat "$prefix/error.log" "$prefix/stderr.log")"
      fi
      # The pid file appears once the port is bound, so whoever answers then is this nginx.
      if [[ $(cat "$prefix/nginx.pid" 2>/dev/null) == "$pid" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        nginx_pid=$pid nginx_port=$port
        return 0
      fi
      ((SECONDS < deadline)) || die "nginx did not listen on 127.0.0.1:$port within 6 s: $(cat "$prefix/error.log")"
      sleep 0.02
    done
  done
  die "nginx found no free port in 4 attempts"
}

# A file of random bytes under www, made once and kept with its SHA-256.
make_file() {
  local name=$1 size=$2 path=$BENCH_DIR/www/$1
  if [[ ! -f $path || ! -s $BENCH_DIR/$name.sha256 || $(stat -c %s "$path") -ne $(numfmt --from=iec "$size") ]]; then
    note "making $path ($size of random bytes)"
    head -c "$size" /dev/urandom >"$path.part"
    mv "$path.part" "$path"
    sha256sum "$path" | cut -d' ' -f1 >"$BENCH_DIR/$name.sha256"
  fi
}

# Runs a command under a time limit and GNU time; its figures go to $work/time.txt, its output to
# $work/tool.log. In the background, so that a signal to the script stops it at once.
timed() {
  local limit=$1
  shift
  timeout -k 5 "$limit" /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" </dev/null >"$work/tool.log" 2>&1 &
  tool_pid=$!
  local rc=0
  wait "$tool_pid" || rc=$?
  tool_pid=
  return $rc
}

# Checks the download of $name by $tool; quillax's by SHA-256, the others' against the served file
# itself (as strict, and cheaper on the clock of a short benchmark).
verify() {
  local tool=$1 name=$2 file=$dl/$2
  [[ -f $file ]] || die "$tool left no $file"
  case $tool in
    quillax*)
      [[ -f $dl/quillax-result.txt ]] || die "$tool wrote no quillax-result.txt"
      local got want
      got=$(sha256sum "$file" | cut -d' ' -f1)
      want=$(cat "$BENCH_DIR/$name.sha256")
      [[ $got == "$want" ]] || die "SHA-256 MISMATCH from $tool: got $got, want $want"
      ;;
    aria2c*)
      [[ ! -e $file.aria2 ]] || die "$tool left its control file $file.aria2"
      cmp -s "$file" "$BENCH_DIR/www/$name" || die "CONTENT MISMATCH from $tool"
      ;;
    *) cmp -s "$file" "$BENCH_DIR/www/$name" || die "CONTENT MISMATCH from $tool" ;;
  esac
}

declare -A walls cpus rsss

# measure KEY NAME LIMIT COMMAND...: one timed download of NAME into a fresh $dl, checked, recorded.
measure() {
  local key=$1 name=$2 limit=$3
  shift 3
  rm -rf "$dl"
  mkdir -p "$dl"
  local rc=0
  timed "$limit" "$@" || rc=$?
  if ((rc != 0)); then
    tail -n 20 "$work/tool.log" >&2
    ((rc == 124)) && die "${key#*|} timed out after ${limit}s"
    die "${key#*|} failed with exit status $rc"
  fi
  verify "${key#*|}" "$name"
  local w u s m
  read -r w u s m < <(tail -n 1 "$work/time.txt")
  walls[$key]+=" $w"
  cpus[$key]+=" $(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')"
  rsss[$key]+=" $m"
  note "$(printf '  %-28s %7.2f s' "${key#*|}" "$w")"
  rm -rf "$dl"
}

median() {
  tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
med_wall() { median <<<"${walls[$1]}"; }
med_cpu() { median <<<"${cpus[$1]}"; }
med_mib() { awk -v k="$(median <<<"${rsss[$1]}")" 'BEGIN { printf "%.1f", k / 1024 }'; }
mbps() { awk -v b="$2" -v w="$(med_wall "$1")" 'BEGIN { printf "%.1f", b / w / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

big=random-$SIZE.bin
small=random-$LIMITED_SIZE.bin
make_file "$big" "$SIZE"
make_file "$small" "$LIMITED_SIZE"
make_file random-smoke.bin 4M
cat "$BENCH_DIR/www/$big" "$BENCH_DIR/www/$small" >/dev/null # in the page cache before the first run

start_nginx ""
url="http://127.0.0.1:$nginx_port"

# A short first download tells whether this build has the headless mode at all.
qx=1
qx_note=""
if [[ ! -x $QUILLAX ]]; then
  qx=0 qx_note="no binary at $QUILLAX"
else
  rm -rf "$dl" && mkdir -p "$dl"
  rc=0
  timed 30 "$QUILLAX" --get "$url/random-smoke.bin" "$dl" 8 || rc=$?
  if ((rc != 0)); then
    qx=0 qx_note="smoke run exited with status $rc: $(head -n 1 "$work/tool.log")"
  else
    verify "quillax --get (smoke run)" random-smoke.bin # a success that lies is a failure, not a skip
  fi
  rm -rf "$dl"
fi
((qx)) || note "quillax --get not available ($qx_note); its rows are skipped"

echo "Quillax HTTP benchmark: $(nproc) cores, $($NGINX -v 2>&1 | sed 's/.*: //'), $(aria2c --version | head -n 1)," \
  "$(curl --version | head -n 1 | cut -d' ' -f1-2); medians of $RUNS runs"

# 1. No limit.
q8="free|quillax --get (8 connections)"
a8="free|aria2c -x8 -s8 -k1M"
c1="free|curl"
for ((run = 1; run <= RUNS; run++)); do
  note "no limit, $SIZE, run $run/$RUNS"
  ((qx)) && measure "$q8" "$big" "$TIMEOUT" "$QUILLAX" --get "$url/$big" "$dl" 8
  measure "$a8" "$big" "$TIMEOUT" aria2c --no-conf --quiet=true -x8 -s8 -k1M --file-allocation=falloc \
    --allow-overwrite=true --auto-file-renaming=false -d "$dl" -o "$big" "$url/$big"
  measure "$c1" "$big" "$TIMEOUT" curl -q -s -o "$dl/$big" "$url/$big"
done

echo
echo "No limit, $SIZE file ($size_bytes bytes) from nginx on 127.0.0.1"
printf '%-32s %9s %9s %10s %9s\n' tool "wall s" "CPU s" "peak MiB" "MB/s"
rows=("$a8" "$c1")
((qx)) && rows=("$q8" "${rows[@]}")
for k in "${rows[@]}"; do
  printf '%-32s %9s %9s %10s %9s\n' "${k#*|}" "$(med_wall "$k")" "$(med_cpu "$k")" "$(med_mib "$k")" "$(mbps "$k" "$size_bytes")"
done
if ((qx)); then
  echo "Quillax/aria2c: wall $(ratio "$(med_wall "$q8")" "$(med_wall "$a8")"), CPU $(ratio "$(med_cpu "$q8")" "$(med_cpu "$a8")")"
else
  echo "Quillax/aria2c: n/a, quillax --get not available ($qx_note)"
fi

# 2. limit_rate per connection.
stop_pid "$nginx_pid"
nginx_pids=()
start_nginx "$RATE"
url="http://127.0.0.1:$nginx_port"
lq8="limited|quillax --get (8 connections)"
lq1="limited|quillax --get (1 connection)"
la8="limited|aria2c -x8 -s8 -k1M"
la1="limited|aria2c -x1 -s1"
aria=(aria2c --no-conf --quiet=true --file-allocation=falloc --allow-overwrite=true --auto-file-renaming=false)
for ((run = 1; run <= RUNS; run++)); do
  note "limit_rate $RATE, $LIMITED_SIZE, run $run/$RUNS"
  if ((qx)); then
    measure "$lq8" "$small" "$limited_timeout" "$QUILLAX" --get "$url/$small" "$dl" 8
    measure "$lq1" "$small" "$limited_timeout" "$QUILLAX" --get "$url/$small" "$dl" 1
  fi
  measure "$la8" "$small" "$limited_timeout" "${aria[@]}" -x8 -s8 -k1M -d "$dl" -o "$small" "$url/$small"
  measure "$la1" "$small" "$limited_timeout" "${aria[@]}" -x1 -s1 -d "$dl" -o "$small" "$url/$small"
done

echo
echo "nginx limit_rate $RATE per connection ($(awk -v r="$rate_bytes" 'BEGIN { printf "%.1f", r / 1e6 }') MB/s)," \
  "$LIMITED_SIZE file ($limited_bytes bytes)"
printf '%-32s %9s %9s %10s %9s\n' tool "wall s" "CPU s" "peak MiB" "MB/s"
rows=("$la8" "$la1")
((qx)) && rows=("$lq8" "$lq1" "${rows[@]}")
for k in "${rows[@]}"; do
  printf '%-32s %9s %9s %10s %9s\n' "${k#*|}" "$(med_wall "$k")" "$(med_cpu "$k")" "$(med_mib "$k")" "$(mbps "$k" "$limited_bytes")"
done
speedup() { ratio "$(med_wall "$2")" "$(med_wall "$1")"; }
if ((qx)); then
  echo "speed(8 connections)/speed(1 connection): quillax $(speedup "$lq8" "$lq1"), aria2c $(speedup "$la8" "$la1")"
else
  echo "speed(8 connections)/speed(1 connection): aria2c $(speedup "$la8" "$la1"); quillax n/a ($qx_note)"
fi
echo "(nginx lets each request run up to a second ahead of its limit, so short transfers and tools that" \
  "issue many range requests can beat connections x rate.)"
