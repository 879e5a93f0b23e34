#!/usr/bin/env bash
# Our DNS server beside Unbound, in one run, on cache hits.
#
# Both serve the same N names (default 10,000) on loopback and are primed with
# one pass of them: Unbound forwards to a second Unbound that holds the names
# as local data (so every name lands in its cache), our server
# (bench/dns_peer_server.cpp, the real serve_dns) has its response cache
# primed with the same answers. Then dnsperf runs against each in turn with
# the same load, once with 1 server thread each and once with 4, in
# alternating rounds, and the script prints queries per second, average
# latency, resident memory and queries per CPU-second of each server side by
# side with the ratio, and the median ratio. The machine may be shared: the two are measured
# back to back under the same conditions, so compare ratios, not raw figures.
#
# usage: bench/dns_peer.sh [BUILD_DIR=build/bench] [SECONDS=10] [NAMES=10000] [ROUNDS=3]
# Needs the packages of scripts/packages/bench/ (`make bench` installs them)
# and dns_peer_server built in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
secs=${2:-10}
names=${3:-10000}
rounds=${4:-3}
server=$build/bench/dns_peer_server
# dnsperf's own load, the same for both servers.
# Few sockets per dnsperf thread: more make dnsperf itself the bottleneck.
clients=${DNS_PEER_CLIENTS:-4}
perf_threads=${DNS_PEER_PERF_THREADS:-4}
outstanding=${DNS_PEER_OUTSTANDING:-256}

for tool in unbound dnsperf dig python3; do
  command -v "$tool" >/dev/null || { echo "dns_peer: $tool missing (make bench installs it)" >&2; exit 1; }
done
[[ -x $server ]] || { echo "dns_peer: $server missing (build the bench tree first)" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
t = socket.socket(); t.bind(("127.0.0.1", s.getsockname()[1])); print(s.getsockname()[1])'
}

awk -v n="$names" 'BEGIN { for (i = 0; i < n; i++)
  printf "h%d.z%d.peer.bench 10.%d.%d.%d\n", i, i % 97, int(i / 65536) % 256, int(i / 256) % 256, i % 256 }' \
  >"$dir/names.txt"
awk '{ print $1, "A" }' "$dir/names.txt" >"$dir/queries.txt"

unbound_conf() {  # port threads extra...
  local port=$1 threads=$2
  shift 2
  cat <<CONF
server:
  interface: 127.0.0.1@$port
  port: $port
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: $threads
  access-control: 127.0.0.0/8 allow
  do-not-query-localhost: no
  do-ip6: no
  module-config: "iterator"
  qname-minimisation: no
  prefetch: no
  so-rcvbuf: 4m
$(printf '%s\n' "$@")
CONF
}

wait_answering() {  # port pid
  for _ in $(seq 1 150); do
    kill -0 "$2" 2>/dev/null || { echo "dns_peer: server on port $1 died" >&2; exit 1; }
    dig +time=1 +tries=1 @127.0.0.1 -p "$1" h0.z0.peer.bench A 2>/dev/null | grep -q 'status: NOERROR' && return 0
    sleep 0.2
  done
  echo "dns_peer: nothing answers on port $1" >&2
  for f in "$dir"/*.log; do echo "== $f"; tail -n 5 "$f"; done >&2
  exit 1
}

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user + system, all threads
tick=$(getconf CLK_TCK)

# One dnsperf run against the server `pid` on `port`: prints "qps latency_ms
# lost queries_per_cpu_second" (the server's own CPU time over the run).
measure() {  # port pid
  local t0 t1
  t0=$(cpu_ticks "$2")
  dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries.txt" -l "$secs" -c "$clients" -T "$perf_threads" \
    -q "$outstanding" >"$dir/perf.txt" 2>&1 || true
  t1=$(cpu_ticks "$2")
  awk -v ticks=$((t1 - t0)) -v hz="$tick" '/Queries per second:/ { q = $4 } /Queries completed:/ { done = $3 }
       /Average Latency \(s\):/ { l = $4 * 1000 } /Queries lost:/ { lost = $3 }
       END { printf "%.0f %.3f %s %.0f\n", q, l, lost, (ticks > 0 ? done / (ticks / hz) : 0) }' "$dir/perf.txt"
}

prime() {  # port
  dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries.txt" -n 1 -c 4 -q 64 >/dev/null 2>&1 || true
}

# The upstream that holds the names, for Unbound's priming pass.
up_port=$(free_port)
{
  unbound_conf "$up_port" 1 '  local-zone: "peer.bench." static'
  awk '{ printf "  local-data: \"%s. 3600 IN A %s\"\n", $1, $2 }' "$dir/names.txt"
} >"$dir/upstream.conf"
unbound -c "$dir/upstream.conf" >"$dir/upstream.log" 2>&1 &
up_pid=$!
pids+=("$up_pid")
wait_answering "$up_port" "$up_pid"

printf '%-9s | %11s %11s %6s | %8s %8s | %7s %7s | %12s %12s | %s\n' threads "ours q/s" "unbound q/s" \
  ratio "ours ms" "unb ms" "ours MB" "unb MB" "ours q/cpu-s" "unb q/cpu-s" "lost ours/unb"
for threads in 1 4; do
  ours_port=$(free_port)
  "$server" "$ours_port" "$threads" "$dir/names.txt" >"$dir/ours.log" 2>&1 &
  ours_pid=$!
  pids+=("$ours_pid")
  unb_port=$(free_port)
  unbound_conf "$unb_port" "$threads" 'forward-zone:' '  name: "."' "  forward-addr: 127.0.0.1@$up_port" \
    >"$dir/unbound.conf"
  unbound -c "$dir/unbound.conf" >"$dir/unbound.log" 2>&1 &
  unb_pid=$!
  pids+=("$unb_pid")
  wait_answering "$ours_port" "$ours_pid"
  wait_answering "$unb_port" "$unb_pid"
  prime "$ours_port"
  prime "$unb_port"

  # Rounds alternate between the two, so a burst of load from elsewhere on
  # the machine hits both alike; the median ratio sums them up.
  ratios=()
  for round in $(seq 1 "$rounds"); do
    read -r ours_qps ours_ms ours_lost ours_cpu < <(measure "$ours_port" "$ours_pid")
    read -r unb_qps unb_ms unb_lost unb_cpu < <(measure "$unb_port" "$unb_pid")
    ratio=$(awk -v a="$ours_qps" -v b="$unb_qps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "0" }')
    ratios+=("$ratio")
    printf '%-9s | %11s %11s %6s | %8s %8s | %7s %7s | %12s %12s | %s/%s\n' "$threads#$round" "$ours_qps" \
      "$unb_qps" "$ratio" "$ours_ms" "$unb_ms" \
      "$(awk -v k="$(rss_kb "$ours_pid")" 'BEGIN { printf "%.1f", k / 1024 }')" \
      "$(awk -v k="$(rss_kb "$unb_pid")" 'BEGIN { printf "%.1f", k / 1024 }')" "$ours_cpu" "$unb_cpu" \
      "$ours_lost" "$unb_lost"
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "threads=$threads: median ratio ${median}x over $rounds rounds"
  kill "$ours_pid" "$unb_pid"
  wait "$ours_pid" 2>/dev/null || true
  wait "$unb_pid" 2>/dev/null || true
done
echo "names=$names seconds=$secs rounds=$rounds dnsperf: -c $clients -T $perf_threads -q $outstanding"
