#!/usr/bin/env bash
# The cost of a scrape over TLS with basic authentication, side by side in one run, on loopback
# inside a network namespace of its own: the server's CPU (utime + stime) per GET /metrics over
# one kept-alive TLS connection (wrk, 1 connection), for hostpulse and node exporter 1.5 (each with
# its default collectors) given the same web configuration file (a certificate made here with
# openssl, one bcrypt user at cost 10), and hostpulse's plain GET /metrics beside them. The rounds
# alternate so drifting load hits all alike; the median round counts.
#
# Usage: bash bench/tls.sh        (as root: it makes a network namespace)
# Environment: HP_TLS_SECONDS (5) per load run, HP_TLS_ROUNDS (3),
#              HP_BENCH_BINARY (build/release/main/hostpulse, built when it is the default).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
enter_namespace HP_TLS_INSIDE "wrk prometheus-node-exporter openssl" hostpulse "$@"
SECONDS_PER_RUN=${HP_TLS_SECONDS:-5}
ROUNDS=${HP_TLS_ROUNDS:-3}
BIN=$(realpath "${HP_BENCH_BINARY:-build/release/main/hostpulse}")
PEER_PORT=9100
PLAIN_PORT=1324
CLK_TCK=$(getconf CLK_TCK)
start_work hp-tls-bench

# The certificate, key and the one user, made for this run.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/tls.key" \
  -out "$WORK/tls.crt" -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
HASH=$(/usr/bin/python3 -W ignore -c \
  'import crypt; print(crypt.crypt("bench", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)))')
cat >"$WORK/web.yml" <<YML
tls_server_config:
  cert_file: tls.crt
  key_file: tls.key
basic_auth_users:
  bench: '$HASH'
YML
AUTH="Authorization: Basic $(printf bench:bench | base64)"

"$BIN" --web.config.file "$WORK/web.yml" >"$WORK/service.out" &
SVC=$!
PIDS+=("$SVC")
"$BIN" --listen "127.0.0.1:$PLAIN_PORT" >"$WORK/plain.out" &
PLAIN=$!
PIDS+=("$PLAIN")
# Every collector it runs by default, as hostpulse's /metrics runs its own.
prometheus-node-exporter --web.listen-address="127.0.0.1:$PEER_PORT" \
  --web.config.file="$WORK/web.yml" --web.max-requests=0 >"$WORK/peer.out" 2>&1 &
PEER=$!
PIDS+=("$PEER")
wait_port 1323
wait_port "$PLAIN_PORT"
wait_port "$PEER_PORT"
curl -fsS -k -H "$AUTH" -o /dev/null https://127.0.0.1:1323/metrics
curl -fsS -k -H "$AUTH" -o /dev/null "https://127.0.0.1:$PEER_PORT/metrics"

echo "scrape over TLS with basic auth: $(nproc) cores, $ROUNDS rounds of ${SECONDS_PER_RUN}s," \
  "$(date -u +%FT%TZ)"
declare -a TLS PLAINS PEERS RATIO
for r in $(seq "$ROUNDS"); do
  read -r t tn < <(cpu_per_request "$SVC" https://127.0.0.1:1323/metrics "$AUTH")
  read -r p pn < <(cpu_per_request "$PLAIN" "http://127.0.0.1:$PLAIN_PORT/metrics")
  read -r e en < <(cpu_per_request "$PEER" "https://127.0.0.1:$PEER_PORT/metrics" "$AUTH")
  TLS+=("$t"); PLAINS+=("$p"); PEERS+=("$e")
  RATIO+=("$(awk -v a="$e" -v b="$t" 'BEGIN { print a / b }')")
  printf "  round %d: hostpulse TLS %7s us/req (%d)  plain %7s us/req (%d)  node exporter TLS %8s us/req (%d)\n" \
    "$r" "$t" "$tn" "$p" "$pn" "$e" "$en"
done
echo "CPU per GET /metrics (median round; the server's utime+stime, wrk at 1 kept-alive connection)"
printf "  hostpulse, TLS + basic auth      %8s us\n" "$(median "${TLS[@]}")"
printf "  hostpulse, plain                 %8s us\n" "$(median "${PLAINS[@]}")"
printf "  node exporter, TLS + basic auth  %8s us\n" "$(median "${PEERS[@]}")"
printf "  node exporter / hostpulse over TLS: %s (median of the rounds' own ratios)\n" \
  "$(printf "%.2f" "$(median "${RATIO[@]}")")"
