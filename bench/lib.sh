# Sourced by harness.sh, metrics.sh and gzip.sh, inside their network namespace: process figures
# from /proc, waiting for a port, the service and the peer started side by side, CPU per request
# under wrk, and the ratio and verdict helpers. Expects BIN, PEER_PORT and WORK to be set (and
# CLK_TCK and SECONDS_PER_RUN for cpu_per_request); adds the pids it starts to PIDS.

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

# cpu_per_request PID URL [HEADER]: µs of PID's CPU per request while wrk loads URL at one
# connection (sending HEADER), and the requests wrk made, as "us requests".
cpu_per_request() {
  local pid=$1 url=$2 out="$WORK/wrk" t0 t1 n args=()
  [ -n "${3:-}" ] && args=(-H "$3")
  t0=$(ticks "$pid")
  wrk -t 1 -c 1 -d "${SECONDS_PER_RUN}s" "${args[@]}" "$url" >"$out"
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
