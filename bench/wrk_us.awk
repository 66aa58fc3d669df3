# Prints wrk's latency at quantile q (e.g. -v q=99%) in microseconds.
$1 == q && NF == 2 {
  v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
  f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1000000 : (u == "m") ? 60000000 : 0.001
  printf "%.1f\n", v * f
}
