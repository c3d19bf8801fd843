# shellcheck shell=bash
# The signed-URL rows of scripts/bench, which sources this file after
# servers.sh and wrk_figures.sh and reads its quick option.
#
# What a key file (--url-key-file) costs and what it saves, on imagehost
# with the module, the shipped settings and the access log a user gets
# (standard output, here into a file):
#   - signed hits against unsigned hits of the same answer, on two servers
#     of the same build, one with a key file and one without, in turns;
#     the goal is 0.95x or more;
#   - refused requests (distinct variants with no signature, or with the
#     signature of another URL) against 404s (a signed URL of a missing
#     image) on the keyed server, in turns; the goal is 1.0x or more, a
#     refusal costing no more than a 404;
#   - the flood check: on a fresh keyed server, a legitimate client's signed
#     hits alone, a flood of distinct unsigned variants alone, and both at
#     once, each between two reads of /metrics: the flood must cause no
#     conversion, no cache insert and no source opened on its own account,
#     whatever the legitimate hits do, and must leave the legitimate hit
#     ratio as it was.
# Each figure of the first two tables is the median of its rounds.
#
# signed_urls TABLE runs in a subshell so that its trap stops its servers
# however it ends; the signed_urls_* functions below run inside it and share
# its locals. quick is scripts/bench's.
# shellcheck disable=SC2030,SC2031,SC2154
signed_urls() (
  local table=$1
  local imagehost=build/native/imagehost/imagehost wrk
  wrk=$(command -v wrk || true)
  if [[ ! -x $imagehost || ! -f build/native/module/Quarvo.so || -z $wrk ]]; then
    echo "signed URLs: skipped, needs $imagehost, build/native/module/Quarvo.so and wrk" >&2
    printf '\nSigned URLs: skipped (needs %s, the module and wrk).\n' "$imagehost" >>"$table"
    return 0
  fi
  local path='/landscape.png?format=jpeg&width=320&quality=85'
  local missing='/missing.png?format=jpeg&width=320&quality=85'
  local variants='/landscape.png?format=jpeg&'
  local rounds=5 seconds=5 wrk_args=(-t4 -c64) legit_args=(-t2 -c16)
  [[ ${#quick[@]} -gt 0 ]] && rounds=1 seconds=1 wrk_args=(-t2 -c8) legit_args=(-t1 -c4)
  local work
  work=$(mktemp -d)
  trap 'stop_started_servers; rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM
  fail() {
    echo "signed URLs: failed: $*" >&2
    printf '\nSigned URLs: failed (%s).\n' "$*" >>"$table"
    exit 1
  }
  local -A ports pids
  local signed_path signed_missing foreign_signature missing_refused wrong_refused not_found
  signed_urls_setup
  signed_urls_start keyed --url-key-file "$work/url-keys"
  signed_urls_start plain
  signed_urls_warm

  local round
  for round in $(seq "$rounds"); do
    signed_urls_wrk "signed-$round" "${ports[keyed]}" "$signed_path"
    signed_urls_wrk "unsigned-$round" "${ports[plain]}" "$path"
  done
  signed_urls_metrics "${ports[keyed]}" "$work/refusals-before.txt"
  for round in $(seq "$rounds"); do
    signed_urls_wrk "missing-$round" "${ports[keyed]}" "$signed_missing"
    signed_urls_wrk "unsigned-variants-$round" "${ports[keyed]}" / \
      bench/lua/refused_variants.lua "$variants" -
    signed_urls_wrk "badly-signed-$round" "${ports[keyed]}" / \
      bench/lua/refused_variants.lua "$variants" "$foreign_signature"
  done
  sleep 0.5
  signed_urls_metrics "${ports[keyed]}" "$work/refusals-after.txt"
  signed_urls_check_refusals
  {
    signed_urls_hits_table
    signed_urls_refusals_table
  } >>"$table"

  stop_server "${pids[keyed]}"
  stop_server "${pids[plain]}"
  local flood_status=0
  signed_urls_flood >>"$table" || flood_status=$?
  return "$flood_status"
)

# The sample images and the module's copy, with the shipped settings, under
# work; a key file as the docs make one (one random 32-byte key in hex, the
# file readable by its owner alone); the signed targets: the measured hit,
# a missing image, and the legitimate client's variants (work/legit.txt,
# one signed target a line); and foreign_signature, the hit's signature,
# which every other URL carries wrongly.
signed_urls_setup() {
  mkdir -p "$work/images" "$work/module" || fail "cannot make folders under $work"
  build/native/imagehost/imagehost-samples "$work/images" >/dev/null ||
    fail "cannot generate the sample images"
  cp build/native/module/Quarvo.so "$work/module/" || fail "no build/native/module/Quarvo.so"
  write_module_settings "$work/module/Quarvo.setting" || fail "cannot write the module's settings"
  (
    umask 077
    od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/url-keys" && echo >>"$work/url-keys"
  ) || fail "cannot write the key file"
  signed_path=$(signed_urls_sign "$path") || fail "imagehost sign failed"
  signed_missing=$(signed_urls_sign "$missing") || fail "imagehost sign failed"
  foreign_signature=${signed_path##*&s=}
  local image width
  : >"$work/legit.txt"
  for image in landscape.png portrait.jpg banner.gif square.bmp photos/wide.webp; do
    for width in 160 240 320 480; do
      signed_urls_sign "/$image?format=jpeg&width=$width&quality=85" >>"$work/legit.txt" ||
        fail "imagehost sign failed"
    done
  done
}

signed_urls_sign() {
  "$imagehost" sign --url-key-file "$work/url-keys" "$1"
}

# signed_urls_start NAME [FLAG...]: imagehost with the module, the flags
# and its default access log into work/NAME.out; sets ports[NAME] and
# pids[NAME].
signed_urls_start() {
  local name=$1
  shift
  start_imagehost "ports[$name]" "pids[$name]" "$work/$name.out" "$work/$name.out" \
    "$imagehost" --root "$work/images" --module "$work/module/Quarvo.so" "$@" ||
    fail "imagehost ($name) did not start: $(cat "$work/$name.out")"
}

# The measured answer stored on both servers, so that every later request
# for it is a hit; and the keyed server refusing what it must.
signed_urls_warm() {
  signed_urls_expect 200 "${ports[keyed]}" "$signed_path"
  signed_urls_expect 200 "${ports[plain]}" "$path"
  signed_urls_expect 403 "${ports[keyed]}" "$path"
  signed_urls_expect 403 "${ports[keyed]}" "${variants}width=17&s=$foreign_signature"
  signed_urls_expect 404 "${ports[keyed]}" "$signed_missing"
}

# signed_urls_expect STATUS PORT TARGET: fails unless TARGET answers STATUS.
signed_urls_expect() {
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$2$3") || true
  [[ $status == "$1" ]] || fail "GET $3 answered ${status:-nothing}, not $1"
}

# signed_urls_wrk KEY PORT TARGET [SCRIPT ARGUMENT...]: wrk on TARGET, or
# on what the wrk script SCRIPT asks for given the ARGUMENTs, into
# work/wrk-KEY.txt; a server that has stopped is reported as such.
signed_urls_wrk() {
  local key=$1 port=$2 target=$3
  shift 3
  local lua=()
  if [[ $# -gt 0 ]]; then
    lua=(-s "$1")
    shift
  fi
  started_servers_alive || fail "a server has stopped (interrupted?)"
  echo "signed URLs: $key: wrk ${wrk_args[*]} -d${seconds}s ${lua[*]} $target $*" >&2
  "$wrk" "${wrk_args[@]}" -d"${seconds}s" --latency "${lua[@]}" "http://127.0.0.1:$port$target" \
    -- "$@" >"$work/wrk-$key.txt" 2>&1 || fail "wrk ($key): $(cat "$work/wrk-$key.txt")"
  grep -q '^Requests/sec:' "$work/wrk-$key.txt" || fail "wrk ($key): $(cat "$work/wrk-$key.txt")"
}

# signed_urls_median NAME: "RPS P50 P99 SOCKET-ERRORS" of NAME's round with
# the median requests/s. The answers' statuses are checked from /metrics.
signed_urls_median() {
  local file
  for file in "$work"/wrk-"$1"-[0-9]*.txt; do
    wrk_figures "$file" | awk -v errors="$(signed_urls_socket_errors "$file")" \
      '{ print $1, $2, $4, errors }'
  done | sort -n | awk -v middle=$(((rounds + 1) / 2)) 'NR == middle'
}

# signed_urls_round_ratios NAME BASE: NAME's requests/s over BASE's, round
# by round (each pair measured back to back), smallest first, then the
# median of them: "0.93x, 0.95x, 0.97x (median 0.95x)".
signed_urls_round_ratios() {
  local round
  for round in $(seq "$rounds"); do
    awk -v name="$(wrk_figures "$work/wrk-$1-$round.txt")" -v base="$(wrk_figures "$work/wrk-$2-$round.txt")" \
      'BEGIN { split(name, n, " "); split(base, b, " "); printf "%.4f\n", n[1] / b[1] }'
  done | sort -n | awk '
    { ratios[NR] = $1 }
    END {
      for (i = 1; i <= NR; ++i) text = text (i > 1 ? ", " : "") sprintf("%.2fx", ratios[i])
      printf "%s (median %.2fx)\n", text, ratios[int((NR + 1) / 2)]
    }'
}

# signed_urls_socket_errors FILE: the connect, read, write and timeout
# errors wrk counted.
signed_urls_socket_errors() {
  awk '$1 == "Socket" { for (i = 4; i <= NF; i += 2) errors += $i } END { print errors + 0 }' "$1"
}

# signed_urls_metrics PORT FILE: the server's /metrics into FILE.
signed_urls_metrics() {
  curl -sf -o "$2" "http://127.0.0.1:$1/metrics" || fail "GET /metrics on port $1 failed"
}

# signed_urls_value FILE NAME: NAME's samples in FILE added up, all labels
# included, or NAME{LABELS} for one sample.
signed_urls_value() {
  awk -v name="$2" '
    $1 == name || (name !~ /\{/ && index($1, name "{") == 1) { sum += $2 }
    END { printf "%.0f\n", sum }
  ' "$1"
}

# signed_urls_delta BEFORE AFTER NAME: how much NAME grew between two reads.
signed_urls_delta() {
  local before after
  before=$(signed_urls_value "$1" "$3")
  after=$(signed_urls_value "$2" "$3")
  echo $((after - before))
}

# Every refusal round was answered as meant: 403s for both kinds of refused
# request, counted under their reasons, 404s for the missing image, and
# nothing converted, opened, stored or answered with an image on their
# account (/metrics' own answers are 200s, hence the cache outcomes).
signed_urls_check_refusals() {
  local before=$work/refusals-before.txt after=$work/refusals-after.txt name
  local -A delta
  for name in 'imagehost_requests_refused_total{reason="signature_missing"}' \
    'imagehost_requests_refused_total{reason="signature_wrong"}' \
    imagehost_requests_refused_total 'imagehost_http_requests_total{code="404"}' \
    'imagehost_cache_requests_total{outcome="hit"}' 'imagehost_cache_requests_total{outcome="stored"}' \
    'imagehost_cache_requests_total{outcome="miss"}' imagehost_conversions_total \
    imagehost_sources_opened_total imagehost_module_cache_inserts_total; do
    delta[$name]=$(signed_urls_delta "$before" "$after" "$name")
  done
  missing_refused=${delta['imagehost_requests_refused_total{reason="signature_missing"}']}
  wrong_refused=${delta['imagehost_requests_refused_total{reason="signature_wrong"}']}
  not_found=${delta['imagehost_http_requests_total{code="404"}']}
  ((missing_refused > 0 && wrong_refused > 0)) ||
    fail "the refused floods were not refused as meant (no signature: $missing_refused, wrong: $wrong_refused)"
  ((delta[imagehost_requests_refused_total] == missing_refused + wrong_refused)) ||
    fail "refusals under other reasons: $(grep '^imagehost_requests_refused_total' "$after")"
  ((not_found > 0)) || fail "the missing image was never answered 404"
  for name in 'imagehost_cache_requests_total{outcome="hit"}' \
    'imagehost_cache_requests_total{outcome="stored"}' 'imagehost_cache_requests_total{outcome="miss"}' \
    imagehost_conversions_total imagehost_sources_opened_total imagehost_module_cache_inserts_total; do
    ((delta[$name] == 0)) || fail "$name grew by ${delta[$name]} during the refused and 404 rounds"
  done
}

signed_urls_hits_table() {
  local -A rps p50 p99 errors
  local name
  for name in signed unsigned; do
    read -r "rps[$name]" "p50[$name]" "p99[$name]" "errors[$name]" < <(signed_urls_median "$name")
    [[ -n ${rps[$name]} ]] || fail "cannot read wrk's output for $name"
  done
  printf '\nSigned URLs, hits: GET %s from two imagehost servers with the module (%s threads each, the access log a user gets), one with --url-key-file asked for the signed target (%s bytes longer), one without a key file asked for the plain one; wrk %s -d%ss --latency, median of %s rounds taken in turns; load average %s. Goal: signed 0.95x of unsigned or more.\n\n' \
    "$path" "$(nproc)" "$((${#signed_path} - ${#path}))" "${wrk_args[*]}" "$seconds" "$rounds" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'The module runs the shipped Quarvo.setting: %s.\n\n' \
    "$(module_settings_summary "$work/module/Quarvo.setting")"
  echo '| hits | requests/s | vs unsigned | p50 | p99 | socket errors |'
  echo '|---|---|---|---|---|---|'
  local -A labels=([signed]="signed, --url-key-file" [unsigned]="unsigned, no key file")
  for name in signed unsigned; do
    awk -v label="${labels[$name]}" -v rps="${rps[$name]}" -v base="${rps[unsigned]}" \
      -v p50="${p50[$name]}" -v p99="${p99[$name]}" -v errors="${errors[$name]}" \
      'BEGIN { printf "| %s | %.0f | %.2fx | %.2f ms | %.2f ms | %d |\n", label, rps, rps / base, p50, p99, errors }'
  done
  printf '\nSigned over unsigned, round by round: %s.\n' "$(signed_urls_round_ratios signed unsigned)"
}

signed_urls_refusals_table() {
  local -A rps p50 p99 errors
  local name names=(missing unsigned-variants badly-signed)
  for name in "${names[@]}"; do
    read -r "rps[$name]" "p50[$name]" "p99[$name]" "errors[$name]" < <(signed_urls_median "$name")
    [[ -n ${rps[$name]} ]] || fail "cannot read wrk's output for $name"
  done
  printf '\nSigned URLs, refusals: requests the server with --url-key-file refuses (403) against 404s on the same server, wrk %s -d%ss --latency, median of %s rounds taken in turns; across the rounds %s requests were refused with no signature, %s with a wrong one and %s answered 404, and none was converted, stored or opened a source. Goal: a refusal costs no more than a 404, 1.0x or more.\n\n' \
    "${wrk_args[*]}" "$seconds" "$rounds" "$missing_refused" "$wrong_refused" "$not_found"
  echo '| request, to the server with a key file | answer | requests/s | vs 404 | p50 | p99 | socket errors |'
  echo '|---|---|---|---|---|---|---|'
  local -A labels=(
    [missing]="signed URL of a missing image"
    [unsigned-variants]="distinct variants, no signature"
    [badly-signed]="distinct variants, another URL's signature"
  ) answers=([missing]=404 [unsigned-variants]=403 [badly-signed]=403)
  for name in "${names[@]}"; do
    awk -v label="${labels[$name]}" -v answer="${answers[$name]}" -v rps="${rps[$name]}" \
      -v base="${rps[missing]}" -v p50="${p50[$name]}" -v p99="${p99[$name]}" -v errors="${errors[$name]}" \
      'BEGIN { printf "| %s | %s | %.0f | %.2fx | %.2f ms | %.2f ms | %d |\n", label, answer, rps, rps / base, p50, p99, errors }'
  done
  printf '\nAgainst the 404s, round by round: no signature %s; another URL'"'"'s signature %s.\n' \
    "$(signed_urls_round_ratios unsigned-variants missing)" "$(signed_urls_round_ratios badly-signed missing)"
}

# The flood check, on a fresh server with the key file whose legitimate
# variants (work/legit.txt) are all stored: the legitimate client alone
# (Zipf-popular among them, wrk -s zipf.lua), the flood of distinct unsigned
# variants alone, and both at once; prints its table, and fails once the
# table is written if the flood converted, stored or opened anything on its
# own account, or moved the legitimate hit ratio.
#
# What the legitimate hits open is theirs and not checked: a hit opens its
# source only when the server no longer trusts what it knows of it, which
# depends on the file system and the time. The flood's own account is the
# whole of the phase with the flood alone; with both, it is what the
# legitimate answers cannot account for: conversions beyond the answers
# that were not hits, inserts beyond those stored, sources opened beyond
# one for each answer.
signed_urls_flood() {
  signed_urls_start flood --url-key-file "$work/url-keys"
  local target
  while read -r target; do
    signed_urls_expect 200 "${ports[flood]}" "$target"
  done <"$work/legit.txt"
  local -A refused answers ratio rate conversions inserts opened
  local -A flood_conversions flood_inserts flood_opened
  local phase
  for phase in quiet flood both; do
    signed_urls_phase "$phase"
  done
  local problems=()
  for phase in flood both; do
    ((flood_conversions[$phase] == 0)) ||
      problems+=("$phase: ${flood_conversions[$phase]} conversions on the flood's account")
    ((flood_inserts[$phase] == 0)) ||
      problems+=("$phase: ${flood_inserts[$phase]} cache inserts on the flood's account")
    ((flood_opened[$phase] == 0)) ||
      problems+=("$phase: ${flood_opened[$phase]} sources opened on the flood's account")
  done
  ((refused[flood] > 0 && refused[both] > 0)) || problems+=("the flood was not refused")
  [[ ${ratio[both]} == "${ratio[quiet]}" ]] ||
    problems+=("the legitimate hit ratio moved from ${ratio[quiet]} to ${ratio[both]}")

  printf '\nSigned URLs, the flood check: one server with --url-key-file and the module (%s threads, the access log a user gets), its %s legitimate signed variants (5 images, 4 widths) stored first; a legitimate client (wrk %s -s zipf.lua, Zipf-popular among them) for %ss alone, then a flood of distinct unsigned variants (wrk %s -s refused_variants.lua) alone, then both at once. Each phase between two reads of /metrics; conversions, cache inserts and sources opened are the phase'"'"'s, and "on the flood'"'"'s account" what the legitimate answers cannot account for (the whole phase with the flood alone; with both, conversions beyond the legitimate answers that were not hits, inserts beyond those stored, sources opened beyond one an answer), which must be 0 each. A legitimate hit opens its source only when the server no longer trusts what it knows of it.\n\n' \
    "$(nproc)" "$(wc -l <"$work/legit.txt")" "${legit_args[*]}" "$seconds" "${wrk_args[*]}"
  echo '| phase | refused (403) | legitimate answers | legitimate hit ratio | legitimate requests/s | vs alone | conversions | cache inserts | sources opened | on the flood'"'"'s account: conversions, inserts, sources opened |'
  echo '|---|---|---|---|---|---|---|---|---|---|'
  local -A labels=([quiet]="legitimate client alone" [flood]="flood alone" [both]="flood and legitimate client")
  for phase in quiet flood both; do
    awk -v label="${labels[$phase]}" -v refused="${refused[$phase]}" -v answers="${answers[$phase]}" \
      -v ratio="${ratio[$phase]}" -v rate="${rate[$phase]}" -v alone="${rate[quiet]}" \
      -v conversions="${conversions[$phase]}" -v inserts="${inserts[$phase]}" -v opened="${opened[$phase]}" \
      -v account="${flood_conversions[$phase]:--}, ${flood_inserts[$phase]:--}, ${flood_opened[$phase]:--}" '
      BEGIN {
        printf "| %s | %d | %d | %s | %s | %s | %d | %d | %d | %s |\n", label, refused, answers, ratio,
          rate == "" ? "-" : sprintf("%.0f", rate), rate == "" ? "-" : sprintf("%.2fx", rate / alone),
          conversions, inserts, opened, account
      }'
  done
  if [[ ${#problems[@]} -gt 0 ]]; then
    local text
    text=$(printf '%s; ' "${problems[@]}")
    printf '\nThe flood check FAILS: %s.\n' "${text%; }"
    echo "signed URLs: the flood check fails: ${problems[*]}" >&2
    return 1
  fi
  printf '\nThe flood check holds: no conversion, no cache insert and no source opened on the flood'"'"'s account, and the legitimate hit ratio unchanged.\n'
}

# signed_urls_phase PHASE: one phase of the flood check (quiet, flood or
# both); sets its entries of signed_urls_flood's arrays from /metrics read
# before and after, and rate[PHASE] from the legitimate client's wrk.
signed_urls_phase() {
  local phase=$1 port=${ports[flood]} flooder=""
  local before=$work/$phase-before.txt after=$work/$phase-after.txt
  started_servers_alive || fail "a server has stopped (interrupted?)"
  signed_urls_metrics "$port" "$before"
  if [[ $phase != quiet ]]; then
    echo "signed URLs: flood check, $phase: the flood" >&2
    "$wrk" "${wrk_args[@]}" -d"$((seconds + 2))s" -s bench/lua/refused_variants.lua \
      "http://127.0.0.1:$port/" -- "$variants" - >"$work/flood-$phase.txt" 2>&1 &
    flooder=$!
    sleep 1
  fi
  rate[$phase]=""
  if [[ $phase != flood ]]; then
    echo "signed URLs: flood check, $phase: the legitimate client" >&2
    "$wrk" "${legit_args[@]}" -d"${seconds}s" -s bench/lua/zipf.lua "http://127.0.0.1:$port/" \
      -- "$work/legit.txt" 1.0 1 >"$work/legit-$phase.txt" 2>&1 ||
      fail "wrk (legitimate, $phase): $(cat "$work/legit-$phase.txt")"
    grep -q 'Non-2xx' "$work/legit-$phase.txt" &&
      fail "the legitimate client got errors ($phase): $(cat "$work/legit-$phase.txt")"
    rate[$phase]=$(awk '$1 == "Requests/sec:" { print $2 }' "$work/legit-$phase.txt")
  fi
  if [[ -n $flooder ]]; then
    wait "$flooder" || fail "wrk (flood, $phase): $(cat "$work/flood-$phase.txt")"
  fi
  sleep 0.5
  signed_urls_metrics "$port" "$after"
  local hits stored misses
  hits=$(signed_urls_delta "$before" "$after" 'imagehost_cache_requests_total{outcome="hit"}')
  stored=$(signed_urls_delta "$before" "$after" 'imagehost_cache_requests_total{outcome="stored"}')
  misses=$(signed_urls_delta "$before" "$after" 'imagehost_cache_requests_total{outcome="miss"}')
  answers[$phase]=$((hits + stored + misses))
  ratio[$phase]=$(awk -v hits="$hits" -v answers="${answers[$phase]}" \
    'BEGIN { if (answers == 0) print "-"; else printf "%.4f\n", hits / answers }')
  refused[$phase]=$(signed_urls_delta "$before" "$after" imagehost_requests_refused_total)
  conversions[$phase]=$(signed_urls_delta "$before" "$after" imagehost_conversions_total)
  inserts[$phase]=$(signed_urls_delta "$before" "$after" imagehost_module_cache_inserts_total)
  opened[$phase]=$(signed_urls_delta "$before" "$after" imagehost_sources_opened_total)
  if [[ $phase != quiet ]]; then
    # At most, each legitimate answer that was not a hit converted and
    # stored once, and each legitimate answer opened its source once.
    flood_conversions[$phase]=$(signed_urls_beyond "${conversions[$phase]}" $((stored + misses)))
    flood_inserts[$phase]=$(signed_urls_beyond "${inserts[$phase]}" "$stored")
    flood_opened[$phase]=$(signed_urls_beyond "${opened[$phase]}" "${answers[$phase]}")
  fi
}

# signed_urls_beyond COUNT ACCOUNTED: how far COUNT passes ACCOUNTED, or 0.
signed_urls_beyond() {
  echo $(($1 > $2 ? $1 - $2 : 0))
}
