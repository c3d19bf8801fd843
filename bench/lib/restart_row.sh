# shellcheck shell=bash
# The restart row of scripts/bench: what a restart costs in conversions.
#
# One trace of Zipf-popular requests for conversions of photograph-sized
# sources (JPEGs of 5 to 12 megapixels and a 12-megapixel PNG, into
# thumbnails and larger widths as JPEG, WebP, PNG and BMP) is written once
# and replayed, one request at a time, to three servers with the module
# (200 MB, EvictLeastValuable):
#   A never stops: replay, replay;
#   B has a SnapshotFile: replay, SIGTERM, start, replay;
#   C has SnapshotInterval 2 as well: replay, a snapshot taken, kill -9,
#     start, replay.
# Each fetches a sample of 20 of the trace's answers before the (re)start
# and again after it, before its second replay: the same bytes, and each a
# hit in the access log. The figures: the second replay's conversions (from
# /metrics) for B and C against A's (goal at most 1.05x), start to
# listening, and what /metrics says the module restored. The three run at
# once, each in a subshell of its own that stops its server however it ends.
#
# Sourced by scripts/bench after bench/lib/servers.sh; uses its quick. Each
# part runs in a subshell whose helpers share its locals, and "A && B ||
# fail" is meant to fail when either does.
# shellcheck disable=SC2030,SC2031,SC2015

# restart_row TABLE: the rows into TABLE. Runs in a subshell whose trap
# removes its folder; the restart_* functions below run inside it and share
# its locals.
restart_row() (
  local table=$1
  local imagehost=build/native/imagehost/imagehost
  local samples=build/native/imagehost/imagehost-samples
  local tool=build/native/bench/imagehost-convert
  local module=build/native/module/Quarvo.so
  local requests=800 sample=20
  # shellcheck disable=SC2154  # scripts/bench's option
  [[ ${#quick[@]} -gt 0 ]] && requests=100
  local convert
  convert=$(command -v convert-im6.q16 || command -v convert || true)
  if [[ ! -x $imagehost || ! -x $samples || ! -x $tool || ! -f $module || -z $convert ]]; then
    echo "restart: skipped, needs $imagehost, $samples, $tool, $module and ImageMagick" >&2
    printf '\nRestart: skipped (needs %s, %s, %s, %s and ImageMagick).\n' \
      "$imagehost" "$samples" "$tool" "$module" >>"$table"
    return 0
  fi
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  fail() {
    echo "restart: failed: $*" >&2
    printf '\nRestart: failed (%s).\n' "$*" >>"$table"
    exit 1
  }
  restart_sources
  restart_trace
  local name status=0
  local -A jobs
  for name in A B C; do
    restart_scenario "$name" >"$work/$name.log" 2>&1 &
    jobs[$name]=$!
  done
  for name in A B C; do
    wait "${jobs[$name]}" || { status=1; echo "restart: server $name: $(tail -n 5 "$work/$name.log")" >&2; }
  done
  ((status == 0)) || fail "a server's run failed; see the lines above"
  restart_table >>"$table"
)

# The photographs under work/images: the 12-megapixel sample JPEG, the
# generated photograph as a 12-megapixel JPEG (quality 90) and PNG, and the
# same picture cropped to 4K (3840x2160) and 8 megapixels (3264x2448) as
# camera JPEGs (quality 92, 4:2:0).
restart_sources() {
  mkdir -p "$work/images" || fail "cannot make $work/images"
  "$samples" "$work/photos" --large >/dev/null && "$tool" make-photos "$work/photos" >/dev/null ||
    fail "cannot make the photos"
  cp "$work/photos/large.jpg" "$work/photos/photo.jpg" "$work/photos/photo.png" "$work/images/" ||
    fail "cannot copy the photos"
  local size name
  for size in 3840x2160:photo-4k 3264x2448:photo-8mp; do
    name=${size#*:}
    size=${size%%:*}
    "$convert" "$work/photos/photo.png" -resize "$size^" -gravity center -extent "$size" -strip \
      -sampling-factor 2x2,1x1,1x1 -quality 92 "$work/images/$name.jpg" || fail "cannot make $name.jpg"
  done
}

# work/variants: every source at each width (and its own) in each format,
# in a shuffled order that ranks them; work/trace: the requests drawn with
# weight 1/rank; work/sample: 20 of the trace's distinct requests spread
# over its popularity, most asked for first. The seeds are fixed, so every
# run replays the same trace.
restart_trace() {
  local source format width
  for source in large.jpg photo.jpg photo.png photo-4k.jpg photo-8mp.jpg; do
    for format in jpeg webp png bmp; do
      for width in 160 320 480 640 800 1024 1600 2400 own; do
        if [[ $width == own ]]; then
          echo "/$source?format=$format"
        else
          echo "/$source?format=$format&width=$width"
        fi
      done
    done
  done | awk 'BEGIN { srand(25) } { print rand() "\t" $0 }' | sort -n | cut -f2 >"$work/variants"
  awk -v n="$requests" '{ path[NR] = $0 } END {
      srand(2025)
      for (r = 1; r <= NR; r++) { total += 1 / r; cdf[r] = total }
      for (i = 0; i < n; i++) {
        u = rand() * total
        low = 1; high = NR
        while (low < high) { mid = int((low + high) / 2); if (cdf[mid] < u) low = mid + 1; else high = mid }
        print path[low]
      }
    }' "$work/variants" >"$work/trace"
  sort "$work/trace" | uniq -c | sort -k1,1nr -k2 | awk '{ print $2 }' >"$work/distinct"
  awk -v want="$sample" '{ path[NR] = $0 } END {
      step = NR / want
      for (i = 0; i < want && i < NR; i++) print path[int(i * step) + 1]
    }' "$work/distinct" >"$work/sample"
}

# restart_scenario NAME: one server's whole run (A, B or C, as above), its
# figures into work/NAME.figures as NAME=VALUE lines. Runs in its own
# subshell, so its server list and trap are its own.
restart_scenario() (
  local name=$1
  # shellcheck disable=SC2034  # servers.sh's list, this subshell's own from here
  started_pids=()
  trap 'stop_started_servers' EXIT
  local folder=$work/module-$name
  mkdir -p "$folder/state" && cp "$module" "$folder/" || fail "cannot make $folder"
  write_module_settings "$folder/Quarvo.setting" MemoryMax=200 MemoryFull=EvictLeastValuable ||
    fail "cannot write $name's settings"
  local elements=""
  [[ $name != A ]] && elements="<SnapshotFile>$folder/state/cache.snapshot</SnapshotFile>"
  [[ $name == C ]] && elements+="<SnapshotInterval>2</SnapshotInterval>"
  sed -i "s|</Quarvo>|$elements</Quarvo>|" "$folder/Quarvo.setting" || fail "cannot add the snapshot"
  local figures=$work/$name.figures port pid log
  : >"$figures"
  # Told by restart_row, which fails once all three have ended.
  fail() {
    echo "restart: $name: $*" >&2
    exit 1
  }
  restart_start 1
  restart_replay 1
  restart_fetch_sample before
  restart_record held_entries "$(restart_metric module_cache_entries)"
  restart_record held_bytes "$(restart_metric module_cache_bytes)"
  case $name in
    A) ;;
    B) stop_server "$pid" ;;
    C)
      # A whole snapshot begun after the sample was fetched: two written since.
      local written
      written=$(restart_metric module_cache_snapshots_written_total)
      for _ in $(seq 100); do
        (($(restart_metric module_cache_snapshots_written_total) >= written + 2)) && break
        sleep 0.1
      done
      (($(restart_metric module_cache_snapshots_written_total) >= written + 2)) ||
        fail "C wrote no snapshot within 10 s"
      kill -KILL "$pid"
      stop_server "$pid"
      restart_record temporaries "$(find "$folder/state" -name '*.tmp-*' | wc -l)"
      ;;
  esac
  if [[ $name != A ]]; then
    restart_start 2
    restart_record restored_entries "$(restart_metric module_cache_restored_entries)"
    restart_record restored_bytes "$(restart_metric module_cache_restored_bytes)"
  fi
  restart_fetch_sample after
  restart_check_sample
  restart_replay 2
)

# restart_start RUN: the server, from its module folder, its access log on
# standard output into work/NAME-RUN.out; records start_ms_RUN, the time
# from its start to the line that says it listens (polled every 0.1 s).
restart_start() {
  local out=$work/$name-$1.out started ended
  started=$(date +%s%N)
  start_imagehost port pid "$out" "$out" "$imagehost" --root "$work/images" \
    --module "$folder/Quarvo.so" || fail "$name did not start: $(cat "$out")"
  ended=$(date +%s%N)
  restart_record "start_ms_$1" $(((ended - started) / 1000000))
  log=$out
}

# restart_replay RUN: the trace, one request at a time on one connection;
# records conversions_RUN from /metrics. Every answer must be a 200.
restart_replay() {
  local before after codes
  before=$(restart_metric conversions_total)
  codes=$(sed "s|.*|url = \"http://127.0.0.1:$port&\"\noutput = \"/dev/null\"|" "$work/trace" |
    curl -s -K - -w '%{http_code}\n') || fail "$name: curl failed in replay $1"
  [[ $(grep -c '^200$' <<<"$codes") -eq $requests ]] ||
    fail "$name: replay $1 had answers other than 200: $(sort <<<"$codes" | uniq -c | tr '\n' ' ')"
  after=$(restart_metric conversions_total)
  restart_record "conversions_$1" $((after - before))
}

# restart_fetch_sample WHEN: each sampled answer into work/NAME-WHEN-I.
restart_fetch_sample() {
  local i=0 path
  while read -r path; do
    curl -sf -o "$work/$name-$1-$i" "http://127.0.0.1:$port$path" || fail "$name: GET $path failed"
    i=$((i + 1))
  done <"$work/sample"
}

# restart_check_sample: records same_bytes, the sampled answers fetched
# after that match those before, and hits, how many of the access log's
# lines for them say cache=hit (B's and C's first image lines; A's last).
restart_check_sample() {
  local i same=0 lines
  for ((i = 0; i < sample; i++)); do
    cmp -s "$work/$name-before-$i" "$work/$name-after-$i" && same=$((same + 1))
  done
  restart_record same_bytes "$same"
  # Written after each answer; the last may come a moment later.
  local expected=$sample
  [[ $name == A ]] && expected=$((requests + 2 * sample))
  for _ in $(seq 50); do
    (($(restart_image_lines | wc -l) >= expected)) && break
    sleep 0.1
  done
  [[ $name == A ]] && lines=$(restart_image_lines | tail -n "$sample") ||
    lines=$(restart_image_lines | head -n "$sample")
  restart_record hits "$(grep -c ' cache=hit ' <<<"$lines" || true)"
  # What each answer that was no hit was, and its size.
  restart_record misses "$(grep -v ' cache=hit ' <<<"$lines" |
    sed -n 's|.*"GET \([^ ]*\) HTTP/1.1" 200 \([0-9]*\) .* cache=\([a-z-]*\) .*|\1 (\2 bytes, cache=\3)|p' |
    paste -sd ';' | sed 's/;/; /g')"
}

# The access log's lines for images, without those for /metrics.
restart_image_lines() {
  grep ' cache=' "$log" | grep -v '"GET /metrics '
}

# restart_metric NAME: imagehost_NAME from the server's /metrics.
restart_metric() {
  curl -sf "http://127.0.0.1:$port/metrics" | awk -v name="imagehost_$1" '$1 == name { print $2 }'
}

# restart_record KEY VALUE: one figure of this server's run.
restart_record() {
  echo "$1=$2" >>"$figures"
}

# The table: each server's figures, B and C against A.
restart_table() {
  local -A figure
  local name line
  for name in A B C; do
    while IFS= read -r line; do
      figure[$name.${line%%=*}]=${line#*=}
    done <"$work/$name.figures"
  done
  local distinct
  distinct=$(wc -l <"$work/distinct")
  printf '\nRestart: %s requests for %s distinct conversions (of %s variants: 5 photographs of 5 to 12 megapixels, JPEG, WebP, PNG and BMP at 160 to 2400 pixels wide and their own size), Zipf-like (weight 1/rank), replayed one at a time to imagehost with the module (MemoryMax 200, EvictLeastValuable), twice; A never stops, B has a SnapshotFile and is stopped by SIGTERM between the replays, C has SnapshotInterval 2 and is killed (kill -9) once a snapshot has been written after the last request. A sample of %s answers is fetched before the restart and again after it. Load average %s.\n\n' \
    "$requests" "$distinct" "$(wc -l <"$work/variants")" "$sample" "$(cut -d' ' -f1-3 /proc/loadavg)"
  echo '| server | first replay: conversions | cache at the stop | start to listening | restored | second replay: conversions | vs A (goal ≤ 1.05x) | sample: same bytes | sample: hits |'
  echo '|---|---|---|---|---|---|---|---|---|'
  local labels=([0]="A, never stopped" [1]="B, SnapshotFile, SIGTERM" [2]="C, SnapshotInterval 2, kill -9")
  local i=0
  for name in A B C; do
    awk -v label="${labels[$i]}" -v first="${figure[$name.conversions_1]}" \
      -v entries="${figure[$name.held_entries]}" -v bytes="${figure[$name.held_bytes]}" \
      -v start="${figure[$name.start_ms_2]:-${figure[$name.start_ms_1]}}" \
      -v restored="${figure[$name.restored_entries]:--}" -v restored_bytes="${figure[$name.restored_bytes]:-0}" \
      -v second="${figure[$name.conversions_2]}" -v base="${figure[A.conversions_2]}" \
      -v same="${figure[$name.same_bytes]}" -v hits="${figure[$name.hits]}" -v sample="$sample" \
      -v self="$name" 'BEGIN {
        if (self == "A") ratio = "1.00x"
        else if (base > 0) ratio = sprintf("%.2fx", second / base)
        else ratio = second == 0 ? "none, as A" : "more than A (none)"
        printf "| %s | %d | %d images, %.1f MB | %.1f s | %s | %d | %s | %d of %d | %d of %d |\n", label, first,
          entries, bytes / 1e6, start / 1000, restored == "-" ? "-" : sprintf("%d images, %.1f MB", restored, restored_bytes / 1e6),
          second, ratio, same, sample, hits, sample
      }'
    i=$((i + 1))
  done
  for name in A B C; do
    [[ -n ${figure[$name.misses]:-} ]] && printf '\nSample answers %s fetched again that were no hit: %s.\n' \
      "$name" "${figure[$name.misses]}"
  done
  printf '\nC left %s temporary snapshot files behind when it was killed.\n' "${figure[C.temporaries]:-0}"
}
