# shellcheck shell=bash
# Reading wrk's output; sourced by scripts/bench and scripts/farm.

# wrk_figures FILE: "RPS P50 P90 P99 ERRORS" from wrk's output in FILE (run
# with --latency): requests per second, latencies in ms, and the non-2xx
# answers and socket errors added up. Output without "Requests/sec:" (wrk
# failed) gives an empty RPS, which callers check.
wrk_figures() {
  awk '
    function ms(text,  value) {
      value = text + 0
      if (text ~ /us$/) return value / 1000
      if (text ~ /ms$/) return value
      if (text ~ /m$/) return value * 60000
      if (text ~ /s$/) return value * 1000
      return value
    }
    $1 == "Requests/sec:" { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "90%" { p90 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Non-2xx" { errors += $NF }
    $1 == "Socket" { for (i = 4; i <= NF; i += 2) errors += $i }
    END { printf "%s %s %s %s %d\n", rps, p50, p90, p99, errors }
  ' "$1"
}
