# Sourced by harness.sh, metrics.sh, gzip.sh, scaling.sh and tls.sh: the way into a network
# namespace of their own and their work directory; inside it, process figures from /proc, waiting
# for a port, the service and the peer started side by side, the CPU per request under wrk, and the
# ratio and verdict helpers.
# The helpers expect BIN, PEER_PORT and WORK to be set; they add the pids they start to PIDS.

# enter_namespace VAR "TOOL..." "TARGET..." [ARG...]: outside (VAR unset), installs the Debian
# packages of the build and of the tools (each tool's package has its name) where missing, builds
# the release targets unless HP_BENCH_BINARY names a binary, and runs the calling script
# again with ARGs in a network namespace of its own, where ports 1323 and 9100 collide with nothing
# and only lo is there, with VAR=1. Inside, brings lo up and returns.
enter_namespace() {
  local inside=$1 tool
  local -a tools targets
  read -r -a tools <<<"$2"
  read -r -a targets <<<"$3"
  shift 3
  if [ -n "${!inside:-}" ]; then
    ip link set lo up
    return
  fi
  . tools/deps.sh
  hp_need_packages "${HP_BUILD_PACKAGES[@]}" "${tools[@]}" iproute2
  for tool in "${tools[@]}" unshare ip; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0") needs $tool" >&2; exit 1; }
  done
  if [ -z "${HP_BENCH_BINARY:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target "${targets[@]}" >/dev/null
  fi
  exec unshare -n -- env "$inside=1" bash "$0" "$@"
}

# start_work NAME [PATH ...]: WORK, a new directory under /tmp, and PIDS, the processes started in
# it; at exit the processes are ended and the directory and the PATHs removed.
start_work() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  shift
  PIDS=()
  CLEAN_PATHS=("$@")
  trap stop_work EXIT
}
stop_work() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK" "${CLEAN_PATHS[@]}"
}

ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }  # utime + stime
uticks() { awk '{ sub(/.*\) /, ""); print $12 }' "/proc/$1/stat"; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# wait_port PORT: until something accepts on 127.0.0.1:PORT (at most 10 s).
wait_port() {
  local i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# start_pair [default]: the service on 1323 (SVC) and node exporter on PEER_PORT (PEER) with only
# the collectors that give the JSON document's figures, or with every collector it runs by
# default; returns once both answer.
start_pair() {
  local collectors=(--collector.disable-defaults --collector.cpu --collector.meminfo
                    --collector.loadavg --collector.netdev --collector.filesystem --collector.time)
  [ "${1:-}" = default ] && collectors=()
  "$BIN" >"$WORK/service.out" &
  SVC=$!
  PIDS+=("$SVC")
  prometheus-node-exporter --web.listen-address="127.0.0.1:$PEER_PORT" "${collectors[@]}" \
    --web.max-requests=0 >"$WORK/peer.out" 2>&1 &
  PEER=$!
  PIDS+=("$PEER")
  wait_port 1323
  wait_port "$PEER_PORT"
}

# cpu_per_request PID URL [HEADER]: "µs count": PID's CPU per request while wrk loads URL at one
# kept-alive connection (sending HEADER with each request), and how many requests it made. Expects
# WORK, SECONDS_PER_RUN and CLK_TCK.
cpu_per_request() {
  local pid=$1 url=$2 out="$WORK/wrk" t0 t1 n
  t0=$(ticks "$pid")
  wrk -t 1 -c 1 -d "${SECONDS_PER_RUN}s" ${3:+-H "$3"} "$url" >"$out"
  t1=$(ticks "$pid")
  n=$(awk '/requests in/ { print $1 }' "$out")
  if grep -qE 'Non-2xx|Socket errors' "$out"; then
    echo "errors loading $url:" >&2
    cat "$out" >&2
    exit 1
  fi
  awk -v t=$((t1 - t0)) -v n="$n" -v hz="$CLK_TCK" 'BEGIN { printf "%.2f %d\n", t * 1e6 / hz / n, n }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
# verdict VALUE OP LIMIT: "ok" when VALUE OP LIMIT holds, else "MISSED"
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
  ok = (op == "<=") ? (v + 0 <= l + 0) : (v + 0 >= l + 0); print (v == "n/a") ? "n/a" : (ok ? "ok" : "MISSED") }'; }
