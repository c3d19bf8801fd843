# shellcheck shell=bash
# Starting, finding and stopping the servers a benchmark drives on
# 127.0.0.1; sourced by scripts/bench and scripts/farm.
#
# Every server started here is recorded in started_pids, which belongs to the
# shell (or subshell) that started it: stop_started_servers, set as that
# shell's EXIT trap, stops them all however it ends. No port is chosen and
# then handed over, which another process could take in between: imagehost
# binds port 0 itself and prints the port it got; nginx, which can't report
# one, binds a chosen port and is started again on another if that one was
# taken.

started_pids=()

# stop_started_servers: TERM to every server started, then waits for each.
stop_started_servers() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  started_pids=()
}

# stop_server PID: stops one started server, waits for it, and forgets it,
# so that its pid, once reused, is never signalled.
stop_server() {
  local stopped=$1 pid kept=()
  kill -TERM "$stopped" 2>/dev/null || true
  wait "$stopped" 2>/dev/null || true
  for pid in "${started_pids[@]}"; do
    [[ $pid == "$stopped" ]] || kept+=("$pid")
  done
  started_pids=("${kept[@]}")
}

# started_servers_alive: whether every server started is still running.
started_servers_alive() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || return 1
  done
}

# wait_ready PORT PID: waits until http://127.0.0.1:PORT/ answers; fails if
# PID exits first or after 10 s.
wait_ready() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_imagehost PORT_VAR PID_VAR OUT ERR IMAGEHOST [FLAG...]: IMAGEHOST
# with the flags, on 127.0.0.1 port 0, its standard output into OUT and
# standard error into ERR (the same file for both is fine); sets PORT_VAR to
# the port it bound, read from the line that says where it listens, and
# PID_VAR. Fails if it exits or prints no port within 10 s.
start_imagehost() {
  local -n started_port=$1 started_pid=$2
  local out=$3 err=$4
  shift 4
  if [[ $out == "$err" ]]; then
    "$@" --listen 127.0.0.1 --port 0 >"$out" 2>&1 &
  else
    "$@" --listen 127.0.0.1 --port 0 >"$out" 2>"$err" &
  fi
  started_pid=$!
  started_pids+=("$started_pid")
  for _ in $(seq 100); do
    started_port=$(sed -n 's|^imagehost: listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out" |
      head -n 1)
    [[ -n $started_port ]] && return 0
    kill -0 "$started_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A port for nginx to try: below the range the kernel hands out to outgoing
# connections (so wrk's and curl's own ports never collide with it), and one
# nothing answers on now. Whether it is still free is settled by nginx's bind.
candidate_port() {
  local low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  ((low > 20000)) || low=60000
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % (low - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# start_nginx PID_VAR PREFIX CONFIGURE PORT_VAR...: nginx in the foreground
# with PREFIX as its folder. Each try sets every PORT_VAR to a candidate
# port, calls CONFIGURE to write PREFIX/nginx.conf for them (with "pid
# PREFIX/nginx.pid;"), and starts nginx; nginx writes its pid file only once
# it holds every listening socket, so a port taken by another process shows
# as nginx's exit with "Address already in use", and the next try takes new
# ports. Sets PID_VAR once nginx answers on every port; fails on any other
# error, with the error log's last lines on standard error.
start_nginx() {
  local -n started_nginx=$1
  local prefix=$2 configure=$3
  shift 3
  local nginx try name
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  for try in $(seq 5); do
    for name in "$@"; do
      local -n candidate=$name
      # shellcheck disable=SC2034  # a reference: this sets the caller's variable
      candidate=$(candidate_port) || { echo "no free port for nginx" >&2; return 1; }
      unset -n candidate
    done
    "$configure" || return 1
    rm -f "$prefix/nginx.pid"
    : >"$prefix/error.log"
    "$nginx" -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" &
    started_nginx=$!
    started_pids+=("$started_nginx")
    if nginx_listening "$started_nginx" "$prefix" "$@"; then
      return 0
    fi
    stop_server "$started_nginx"
    grep -q 'Address already in use' "$prefix/error.log" || break
    echo "nginx: a port was taken (try $try), starting again on others" >&2
  done
  echo "nginx did not start: $(tail -n 3 "$prefix/error.log" 2>/dev/null)" >&2
  return 1
}

# nginx_listening PID PREFIX PORT_VAR...: waits until nginx PID has written
# its pid file (it holds its sockets) and answers on every port.
nginx_listening() {
  local pid=$1 prefix=$2 name
  shift 2
  for _ in $(seq 100); do
    [[ $(cat "$prefix/nginx.pid" 2>/dev/null) == "$pid" ]] && break
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  for name in "$@"; do
    wait_ready "${!name}" "$pid" || return 1
  done
}

# render_template TEMPLATE OUTPUT NAME=VALUE...: TEMPLATE with every @NAME@
# replaced by its VALUE, into OUTPUT; fails if a placeholder is left.
render_template() {
  local template=$1 output=$2 text pair
  shift 2
  text=$(<"$template") || return 1
  for pair in "$@"; do
    text=${text//"@${pair%%=*}@"/"${pair#*=}"}
  done
  if [[ $text =~ @[A-Z_]+@ ]]; then
    echo "$template: ${BASH_REMATCH[0]} has no value" >&2
    return 1
  fi
  printf '%s\n' "$text" >"$output"
}

# nginx_user_line: the "user" directive that keeps nginx's workers as the
# current user when run as root (who would hand them to nobody, who can't
# read the benchmarks' temporary folders); empty otherwise.
nginx_user_line() {
  [[ $(id -u) -eq 0 ]] && echo "user $(id -un) $(id -gn);"
  return 0
}

# write_module_settings FILE [ELEMENT=VALUE...]: the settings the package
# ships (packaging/Quarvo.setting) into FILE, each named element's value
# replaced, and without the snapshot: a measured server starts empty and
# writes nothing when it stops.
write_module_settings() {
  local file=$1 pair name value
  shift
  sed '/<SnapshotFile>/d; /<SnapshotInterval>/d' packaging/Quarvo.setting >"$file" || return 1
  for pair in "$@"; do
    name=${pair%%=*}
    value=${pair#*=}
    grep -q "<${name}[ >]" "$file" || { echo "write_module_settings: no <$name> in the shipped file" >&2; return 1; }
    sed -i "s|<$name\([^>]*\)>[^<]*</$name>|<$name\1>$value</$name>|" "$file" || return 1
  done
}

# module_settings_summary FILE: the settings in FILE as a table's heading
# states them, e.g. "MemoryMax 1024, MemoryFull EvictLeastValuable,
# MemoryReleaseTime 0, no snapshot".
module_settings_summary() {
  local file=$1 name value text=""
  for name in MemoryMax MemoryFull MemoryReleaseTime; do
    value=$(sed -n "s|.*<${name}[^>]*>[[:space:]]*\([^<[:space:]]*\)[[:space:]]*</$name>.*|\1|p" "$file")
    text+="${text:+, }$name ${value:-unset}"
  done
  grep -q "<SnapshotFile>" "$file" && text+=", a snapshot" || text+=", no snapshot"
  echo "$text"
}
