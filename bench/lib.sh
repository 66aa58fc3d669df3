# Sourced by harness.sh, metrics.sh and scaling.sh, inside their network namespace: a work
# directory cleaned up at exit with the processes started, process figures from /proc, waiting for
# a port, the service and the peer started side by side, and the ratio and verdict helpers.
# start_pair expects BIN and PEER_PORT to be set.

# work_dir NAME [PATH ...]: WORK, a new directory /tmp/hp-NAME.XXXXXX, and PIDS, the processes
# started; at exit every one of them is stopped and WORK and the PATHs are removed.
work_dir() {
  WORK=$(mktemp -d "/tmp/hp-$1.XXXXXX")
  shift
  PIDS=()
  CLEAN_PATHS=("$@")
  trap cleanup EXIT
}
cleanup() {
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

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
# verdict VALUE OP LIMIT: "ok" when VALUE OP LIMIT holds, else "MISSED"
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
  ok = (op == "<=") ? (v + 0 <= l + 0) : (v + 0 >= l + 0); print (v == "n/a") ? "n/a" : (ok ? "ok" : "MISSED") }'; }
