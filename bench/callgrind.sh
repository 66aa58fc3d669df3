#!/usr/bin/env bash
# Instructions per request, counted by callgrind (exact where timings swing on a shared machine):
# the service runs under callgrind in a network namespace of its own and answers two batches of
# keep-alive requests, N1 and N2; the difference of the two totals over N2 - N1 is one request's
# cost without start-up. GET /, GET /metrics and OPTIONS * (the bare exchange).
#
# Usage: bash bench/callgrind.sh [binary]     (as root: it makes a network namespace)
# Environment: HP_CG_N1 (200), HP_CG_N2 (1200).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/release/main/hostpulse}
if [ -z "${HP_CG_INSIDE:-}" ]; then
  exec unshare -n -- env HP_CG_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
N1=${HP_CG_N1:-200}
N2=${HP_CG_N2:-1200}
WORK=$(mktemp -d /tmp/hp-callgrind.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# total METHOD TARGET N: instructions of a whole run that answered N requests.
total() {
  local out="$WORK/cg.$1.$3"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$BIN" >"$WORK/svc.out" 2>"$WORK/vg.err" &
  local pid=$!
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import socket, sys, time
method, target, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
deadline = time.time() + 60
while True:
    try:
        s = socket.create_connection(("127.0.0.1", 1323), timeout=5)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("nothing listens on 1323")
        time.sleep(0.2)
req = f"{method} {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
f = s.makefile("rb")
for _ in range(n):
    s.sendall(req)
    length = 0
    status = f.readline()
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            break
        if h.lower().startswith(b"content-length:"):
            length = int(h.split(b":")[1])
    f.read(length)
s.close()
PY
  kill -TERM "$pid"
  wait "$pid" || true
  awk '/^summary:/ { print $2 }' "$out"
}
set -f  # "*" is a target, not a pattern
for request in "GET /" "GET /metrics" "OPTIONS *"; do
  set -- $request
  a=$(total "$1" "$2" "$N1")
  b=$(total "$1" "$2" "$N2")
  awk -v a="$a" -v b="$b" -v n=$((N2 - N1)) -v m="$1 $2" \
    'BEGIN { printf "%-10s %9.0f instructions per request\n", m, (b - a) / n }'
done
