#!/usr/bin/env bash
# Our DNS server beside its peers, in one run: cache hits and block-listed names.
#
# Cache hits ("cache" part): four servers on loopback, each primed with one
# pass of the same N names (default 10,000). Our server
# (bench/dns_peer_server.cpp, the real serve_dns) has its response cache
# primed with the answers, behind (empty) block lists as in the engine.
# Unbound forwards to a second Unbound that holds the names as local data (so
# every name lands in its cache). dnsdist has its packet cache on, in front of
# that same upstream, and receives in batches of our size. And the kernel's
# own limit: bench/udp_echo.cpp, a bare echo with our server's sockets, batch
# and system calls and no DNS work, so "ours/echo" says how close our server
# comes to what recvmmsg/sendmmsg allow on the same CPUs, and the difference
# in CPU per query is what our own work costs. Beside it "uecho", the same
# echo through io_uring (multishot receive into provided buffers, batched
# sends; `udp_echo ... uring`), the other kernel path Debian 12 offers:
# "uecho/echo" says whether that path would lift the limit on these CPUs.
# The script prints, per round,
# each server's queries per second and microseconds of its CPU per query, then
# the medians and the ratios (DNS_PEER_CACHE_SERVERS picks the servers).
#
# Block list ("block" part): both get the same list of M names (default one
# million): Unbound as `always_nxdomain` local zones, our server as a
# hosts-format list restored the way the engine restores its block-list
# cache. The queries are 100,000 names drawn from the list, so every answer is
# NXDOMAIN (the script prints the share). Load time is the same measure for
# both: from the start of the process until a listed name gets NXDOMAIN.
# Afterwards our server's refresh task downloads a second list of M names
# (half of them new) from a local HTTP server and swaps it in while dnsperf
# keeps querying names on both lists, and the script samples the resident
# set every 10 ms: steady, peak and settled figures, and how long it stayed
# above twice the steady figure.
#
# Two load generators, each run against both servers with the same settings:
# dnsperf, and bench/dns_load.cpp ("ours"), a lean closed-loop generator
# (per-thread sockets, a fixed window of queries in flight per socket,
# batched sendmmsg/recvmmsg, every reply checked against the query it
# answers). It exists because dnsperf cannot drive the servers at 4 server
# threads on a machine with 8 CPUs: on its 4 CPUs it saturates them at about
# 400k queries per second, whatever its threads, sockets and window, while
# our server still idles half of its own 4 CPUs; the ratio then measures
# dnsperf, not the servers. dns_load does the same work on a third to a half
# of the CPU. The script prints, per run, how busy the generator kept its
# CPUs ("load busy"): near 100% means the generator, not the server, set the
# pace.
#
# In each part every generator runs against each server in turn with the same
# load, at every thread count of DNS_PEER_THREADS (default "1 4"), in rounds
# whose order rotates; the script prints, per generator, queries per second,
# CPU per query (and, in the block part, latency and resident memory) of each
# server side by side with the ratios, and their medians. All servers run on
# the same CPUs, the first THREADS of DNS_PEER_CPUS (a taskset list; default
# every CPU of the machine), and the generator on the rest of that set, so it
# never takes a server's CPU (DNS_PEER_PIN=0 turns pinning off); a thread
# count that leaves the generator no CPU of the set is skipped. On a machine
# where other work runs, give the benchmark CPUs of its own (DNS_PEER_CPUS=5-7
# leaves 0-4 to the rest: one server thread, two generator CPUs). Unbound runs
# as well as it can: num-threads = THREADS, so-reuseport, caches far larger
# than the names, slabs to match the threads, no logging; dnsdist likewise
# has one listener per thread on a shared port. The machine may be shared:
# the servers are measured back to back under the same conditions, so compare
# ratios, not raw figures. "gen%" is how busy the generator kept its CPUs:
# near 100% means the generator, not the server, set the pace.
#
# usage: bench/dns_peer.sh [BUILD_DIR=build/bench] [SECONDS=10] [NAMES=10000] [ROUNDS=3] [BLOCK_NAMES=1000000]
# Environment: DNS_PEER_PARTS ("cache block"), DNS_PEER_THREADS ("1 4"),
# DNS_PEER_CPUS (every CPU), DNS_PEER_CACHE_SERVERS ("ours echo uecho unbound dnsdist"),
# DNS_PEER_LOAD (generators of the cache part: "both" (the default),
# "dnsperf" or "ours"), DNS_PEER_BLOCK_LOAD (the same for the block part,
# "dnsperf" by default; the swap always runs under dnsperf);
# dnsperf's settings: DNS_PEER_CLIENTS (64), DNS_PEER_PERF_THREADS (8),
# DNS_PEER_OUTSTANDING (2000); dns_load's: DNS_PEER_LOAD_THREADS (one per CPU
# left to the generator), DNS_PEER_LOAD_SOCKETS (sockets per thread, 16),
# DNS_PEER_LOAD_WINDOW (queries in flight per socket, 64);
# DNS_PEER_PIN (1), DNS_PEER_LOAD_TIMEOUT (seconds a server may take
# to load, 600). Unbound takes four to five times as long as ours to load a
# million names (see the README).
# Needs the packages of scripts/packages/bench/ (`make bench` installs them)
# and dns_peer_server, dns_load and udp_echo built in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
secs=${2:-10}
names=${3:-10000}
rounds=${4:-3}
block_names=${5:-1000000}
server=$build/bench/dns_peer_server
load=$build/bench/dns_load
echo_server=$build/bench/udp_echo
parts=${DNS_PEER_PARTS:-cache block}
thread_counts=${DNS_PEER_THREADS:-1 4}
# dnsperf's own load, the same for both servers. Enough sockets, threads and
# queries in flight that dnsperf does not set the pace: on a busy machine 4
# dnsperf threads reached neither their CPUs' share nor the servers' limit
# at 4 server threads, and 8 threads with 64 sockets drove 30-45% more.
clients=${DNS_PEER_CLIENTS:-64}
perf_threads=${DNS_PEER_PERF_THREADS:-8}
outstanding=${DNS_PEER_OUTSTANDING:-2000}
load_threads=${DNS_PEER_LOAD_THREADS:-}
load_sockets=${DNS_PEER_LOAD_SOCKETS:-16}
load_window=${DNS_PEER_LOAD_WINDOW:-64}
generators() {  # the switch's value: the generators, in order
  case $1 in
    both) echo "dnsperf ours" ;;
    dnsperf | ours) echo "$1" ;;
    *) echo "dns_peer: unknown load generator '$1' (dnsperf, ours or both)" >&2; exit 2 ;;
  esac
}
cache_load=$(generators "${DNS_PEER_LOAD:-both}")
block_load=$(generators "${DNS_PEER_BLOCK_LOAD:-dnsperf}")
pin=${DNS_PEER_PIN:-1}
read -r -a cache_servers <<<"${DNS_PEER_CACHE_SERVERS:-ours echo uecho unbound dnsdist}"
for k in "${cache_servers[@]}"; do
  case $k in ours | echo | uecho | unbound | dnsdist) ;; *) echo "dns_peer: unknown server '$k'" >&2; exit 2 ;; esac
done
[[ " ${cache_servers[*]} " == *" ours "* ]] || { echo "dns_peer: DNS_PEER_CACHE_SERVERS must name ours" >&2; exit 2; }
load_timeout=${DNS_PEER_LOAD_TIMEOUT:-600}

tools=(unbound dnsperf dig python3 taskset)
if [[ " $parts " == *" cache "* && " ${cache_servers[*]} " == *" dnsdist "* ]]; then tools+=(dnsdist); fi
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "dns_peer: $tool missing (make bench installs it)" >&2; exit 1; }
done
for program in "$server" "$load" "$echo_server"; do
  [[ -x $program ]] || { echo "dns_peer: $program missing (build the bench tree first)" >&2; exit 1; }
done

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
# The receive batch of our server (and of the echo), which dnsdist gets too.
kernel_batch=$("$echo_server" --batch)
dir=$(mktemp -d)
pids=()
summary=()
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

# CPU sets for `threads` server threads: the servers on the first CPUs, dnsperf
# on the rest; empty (no pinning) when the machine has no CPU left over.
cpus=$(nproc)
# The CPUs of DNS_PEER_CPUS (a taskset list, "5-7" or "2,4-7"), one per word.
expand_cpus() {
  local part out=()
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -r -a cpu_set <<<"$(expand_cpus "${DNS_PEER_CPUS:-0-$((cpus - 1))}")"
for c in "${cpu_set[@]}"; do
  ((c >= 0 && c < cpus)) || { echo "dns_peer: CPU $c of DNS_PEER_CPUS is not on this machine (0-$((cpus - 1)))" >&2; exit 2; }
done
set_size=${#cpu_set[@]}
join_cpus() { local IFS=,; echo "$*"; }
# Servers on the first CPUs of the set, the generator on the rest of it.
server_cpus() { if [[ $pin == 1 && $1 -lt $set_size ]]; then join_cpus "${cpu_set[@]:0:$1}"; fi; }
perf_cpus() { if [[ $pin == 1 && $1 -lt $set_size ]]; then join_cpus "${cpu_set[@]:$1}"; fi; }
# Whether `threads` server threads leave the generator a CPU of the set.
fits() { [[ $pin != 1 || $1 -lt $set_size ]]; }
# Sets `pinned` to the command prefix that runs a program on the CPU set (none
# for an empty set); taskset execs the program, so `$!` is the program's pid.
pin_to() { if [[ -n $1 ]]; then pinned=(taskset -c "$1"); else pinned=(); fi; }
# CPUs the generator may use beside `threads` server threads.
perf_cpu_count() { if [[ $pin == 1 && $1 -lt $set_size ]]; then echo $((set_size - $1)); else echo "$cpus"; fi; }
# Unbound's cache slabs: a power of two no smaller than its threads, as its
# tuning guide advises, so its threads do not queue on one lock.
slabs() { local n=1; while ((n < $1)); do n=$((n * 2)); done; echo "$n"; }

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
  so-reuseport: yes
  msg-cache-size: 64m
  rrset-cache-size: 128m
  msg-cache-slabs: $(slabs "$threads")
  rrset-cache-slabs: $(slabs "$threads")
  infra-cache-slabs: $(slabs "$threads")
  key-cache-slabs: $(slabs "$threads")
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

# Waits until `name` gets `status` from the server on `port`; prints the
# seconds since `since` (a date +%s.%N).
wait_answering() {  # port pid name status since
  local deadline=$((SECONDS + load_timeout))
  while ((SECONDS < deadline)); do
    kill -0 "$2" 2>/dev/null || { echo "dns_peer: server on port $1 died" >&2; exit 1; }
    if dig +time=1 +tries=1 @127.0.0.1 -p "$1" "$3" A 2>/dev/null | grep -q "status: $4"; then
      awk -v a="$5" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f\n", b - a }'
      return 0
    fi
    sleep 0.1
  done
  echo "dns_peer: nothing answers on port $1" >&2
  for f in "$dir"/*.log; do echo "== $f"; tail -n 5 "$f"; done >&2
  exit 1
}

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }  # user + system, all threads
tick=$(getconf CLK_TCK)

# Busy and total ticks of a list of CPUs ("6,7"; empty: all of them), all
# kinds of work, softirq included: on loopback the sender's CPU delivers the
# datagram.
cpu_set_ticks() {  # cpu_list
  awk -v list="$1" 'BEGIN { n = split(list, l, ","); for (i = 1; i <= n; i++) want[l[i]] = 1 }
       /^cpu[0-9]/ { c = substr($1, 4) + 0; if (list != "" && !(c in want)) next
       total = 0; for (i = 2; i <= NF; i++) total += $i; busy += total - $5 - $6; all += total }
       END { print busy, all }' /proc/stat
}

# One run of generator `gen` against the server `pid` on `port`: prints "qps
# latency_ms lost queries_per_cpu_second nxdomain_percent load_busy_percent"
# (the server's own CPU time over the run; lost counts replies that did not
# match their query too; load busy: how busy the generator's CPUs were while
# it ran, from the system's counters, so whatever else runs there counts too).
measure() {  # gen port pid threads queries
  local gen=$1 port=$2 pid=$3 threads=$4 queries=$5 t0 t1 gen_cpus set0 set1 gen_list
  gen_cpus=$(perf_cpu_count "$threads")
  gen_list=$(perf_cpus "$threads")
  t0=$(cpu_ticks "$pid")
  set0=$(cpu_set_ticks "$gen_list")
  pin_to "$gen_list"
  case $gen in
    dnsperf)
      "${pinned[@]}" dnsperf -s 127.0.0.1 -p "$port" -d "$queries" -l "$secs" -c "$clients" -T "$perf_threads" \
        -q "$outstanding" >"$dir/perf.txt" 2>&1 || true ;;
    ours)
      "${pinned[@]}" "$load" -s 127.0.0.1 -p "$port" -d "$queries" -l "$secs" -T "${load_threads:-$gen_cpus}" \
        -c "$load_sockets" -q "$load_window" >"$dir/perf.txt" 2>&1 || true ;;
  esac
  t1=$(cpu_ticks "$pid")
  set1=$(cpu_set_ticks "$gen_list")
  awk -v ticks=$((t1 - t0)) -v hz="$tick" -v set0="$set0" -v set1="$set1" '
       # dnsperf
       /Queries per second:/ { q = $4 } /Queries completed:/ { done = $3 }
       /Average Latency \(s\):/ { l = $4 * 1000 } /Queries lost:/ { lost += $3 }
       /NXDOMAIN/ { for (i = 1; i <= NF; i++) if ($i == "NXDOMAIN") { nx = $(i + 2); gsub(/[()%]/, "", nx) } }
       # dns_load
       /^Queries answered:/ { done = $3 } /^Average latency \(ms\):/ { l = $4 } /^Replies mismatched:/ { lost += $3 }
       /^NXDOMAIN:/ { nx = $3; gsub(/[()%]/, "", nx) }
       END { split(set0, a, " "); split(set1, b, " ")
             busy = (b[2] > a[2] ? 100 * (b[1] - a[1]) / (b[2] - a[2]) : 0)
             printf "%.0f %.3f %d %.0f %s %.0f\n", q, l, lost, (ticks > 0 ? done / (ticks / hz) : 0), (nx == "" ? 0 : nx), busy }' \
    "$dir/perf.txt"
}

prime() {  # port
  dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries.txt" -n 1 -c 4 -q 64 >/dev/null 2>&1 || true
}

load_settings() {  # gen threads
  case $1 in
    dnsperf) echo "dnsperf -c $clients -T $perf_threads -q $outstanding" ;;
    ours) echo "dns_load -T ${load_threads:-$(perf_cpu_count "$2")} -c $load_sockets -q $load_window" ;;
  esac
}

header() {
  printf '%-9s | %11s %11s %6s | %8s %8s | %7s %7s | %12s %12s | %9s | %s\n' threads "ours q/s" "unbound q/s" \
    ratio "ours ms" "unb ms" "ours MB" "unb MB" "ours q/cpu-s" "unb q/cpu-s" "load busy" "$1"
}

# Alternating rounds against ours and Unbound (so a burst of load from
# elsewhere on the machine hits both alike); the median ratio sums them up.
# Which server goes first alternates too, so that neither always runs right
# after the other (on caches, clocks and a machine the other just warmed).
# Prints the table of one generator, headed by its settings.
compare_rounds() {  # gen threads ours_port ours_pid unb_port unb_pid queries
  local gen=$1 threads=$2 ratios=() round
  echo "-- load: $(load_settings "$gen" "$threads")"
  header "lost ours/unb"
  for round in $(seq 1 "$rounds"); do
    if ((round % 2 == 1)); then
      read -r ours_qps ours_ms ours_lost ours_cpu ours_nx ours_busy < <(measure "$gen" "$3" "$4" "$threads" "$7")
      read -r unb_qps unb_ms unb_lost unb_cpu unb_nx unb_busy < <(measure "$gen" "$5" "$6" "$threads" "$7")
    else
      read -r unb_qps unb_ms unb_lost unb_cpu unb_nx unb_busy < <(measure "$gen" "$5" "$6" "$threads" "$7")
      read -r ours_qps ours_ms ours_lost ours_cpu ours_nx ours_busy < <(measure "$gen" "$3" "$4" "$threads" "$7")
    fi
    ratio=$(awk -v a="$ours_qps" -v b="$unb_qps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "0" }')
    ratios+=("$ratio")
    printf '%-9s | %11s %11s %6s | %8s %8s | %7s %7s | %12s %12s | %9s | %s/%s' "$threads#$round" "$ours_qps" \
      "$unb_qps" "$ratio" "$ours_ms" "$unb_ms" "$(mb "$(rss_kb "$4")")" "$(mb "$(rss_kb "$6")")" "$ours_cpu" \
      "$unb_cpu" "$ours_busy%/$unb_busy%" "$ours_lost" "$unb_lost"
    if [[ $7 == "$dir/block-queries.txt" ]]; then printf '  nx%% %s/%s' "$ours_nx" "$unb_nx"; fi
    printf '\n'
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "threads=$threads $gen: median ratio ${median}x over $rounds rounds"
}

# The tables of every generator in turn; each median goes to the summary.
compare_generators() {  # part generators threads ours_port ours_pid unb_port unb_pid queries
  local gen
  for gen in $2; do
    compare_rounds "$gen" "${@:3}" | tee "$dir/rounds.txt"
    summary+=("$1 $(tail -n 1 "$dir/rounds.txt")")
  done
}

stop() {  # pid...
  kill "$@" 2>/dev/null || true
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

dnsdist_conf() {  # port threads upstream_port
  local i
  echo "setLocal('127.0.0.1:$1', { reusePort = true })"
  for ((i = 1; i < $2; i++)); do echo "addLocal('127.0.0.1:$1', { reusePort = true })"; done
  cat <<CONF
setACL({ '127.0.0.0/8' })
-- No security polling (a DNS look-up of its own) and no console.
setSecurityPollSuffix('')
-- Batched receive and send on the listeners, as our server does.
setUDPMultipleMessagesVectorSize($kernel_batch)
newServer({ address = '127.0.0.1:$3', checkName = 'h0.z0.peer.bench.' })
pc = newPacketCache(1000000, { maxTTL = 86400, minTTL = 0, numberOfShards = $(slabs "$2") })
getPool(''):setCache(pc)
CONF
}

# Starts `kind` (ours, echo, uecho, unbound or dnsdist) on a free port with `threads`
# threads on the server CPUs; sets port[kind] and pid[kind].
declare -A port pid
start_server() {  # kind threads upstream_port
  local kind=$1 threads=$2
  port[$kind]=$(free_port)
  pin_to "$(server_cpus "$threads")"
  case $kind in
    ours) "${pinned[@]}" "$server" "${port[$kind]}" "$threads" cache "$dir/names.txt" >"$dir/ours.log" 2>&1 & ;;
    echo) "${pinned[@]}" "$echo_server" "${port[$kind]}" "$threads" recvmmsg >"$dir/echo.log" 2>&1 & ;;
    uecho) "${pinned[@]}" "$echo_server" "${port[$kind]}" "$threads" uring >"$dir/uecho.log" 2>&1 & ;;
    unbound)
      unbound_conf "${port[$kind]}" "$threads" 'forward-zone:' '  name: "."' "  forward-addr: 127.0.0.1@$3" \
        >"$dir/unbound.conf"
      "${pinned[@]}" unbound -c "$dir/unbound.conf" >"$dir/unbound.log" 2>&1 & ;;
    dnsdist)
      dnsdist_conf "${port[$kind]}" "$threads" "$3" >"$dir/dnsdist.conf"
      "${pinned[@]}" dnsdist --supervised --disable-syslog -C "$dir/dnsdist.conf" >"$dir/dnsdist.log" 2>&1 & ;;
  esac
  pid[$kind]=$!
  pids+=("${pid[$kind]}")
}

# The cache part's rounds for one generator: every server in turn, the order
# rotating from round to round (so that none always runs first, or right
# after the same other, and a burst of load from elsewhere on the machine
# spreads over all). Prints each round's queries per second and microseconds
# of server CPU per query, then the medians: ours as a share of the echo's
# rate, our CPU per query against the echo's (what we spend beyond the
# kernel's own work), and our ratios to Unbound and dnsdist.
cache_rounds() {  # gen threads
  local gen=$1 threads=$2 round k i n=${#cache_servers[@]} qps ms lost cpu nx busy
  declare -A q us busy_of
  local -a rows=()
  echo "-- load: $(load_settings "$gen" "$threads")"
  printf '%-7s' round
  for k in "${cache_servers[@]}"; do printf ' | %11s %6s %5s' "$k q/s" "us/q" gen%; done
  printf ' | %s\n' "ours/echo q/s, cpu/q; ours/unbound; ours/dnsdist; ours/uecho q/s, cpu/q; uecho/echo q/s"
  for round in $(seq 1 "$rounds"); do
    for ((i = 0; i < n; i++)); do
      k=${cache_servers[$(((i + round - 1) % n))]}
      read -r qps ms lost cpu nx busy < <(measure "$gen" "${port[$k]}" "${pid[$k]}" "$threads" "$dir/queries.txt")
      q[$k]=$qps
      us[$k]=$(awk -v c="$cpu" 'BEGIN { printf "%.2f", (c > 0 ? 1e6 / c : 0) }')
      busy_of[$k]=$busy
    done
    printf '%-7s' "$threads#$round"
    for k in "${cache_servers[@]}"; do printf ' | %11s %6s %4s%%' "${q[$k]}" "${us[$k]}" "${busy_of[$k]}"; done
    local row
    row=$(awk -v o="${q[ours]}" -v e="${q[echo]:-0}" -v oc="${us[ours]}" -v ec="${us[echo]:-0}" \
      -v u="${q[unbound]:-0}" -v d="${q[dnsdist]:-0}" -v ue="${q[uecho]:-0}" -v uec="${us[uecho]:-0}" '
      function r(a, b) { return a > 0 && b > 0 ? sprintf("%.2f", a / b) : "-" }
      BEGIN { print r(o, e), r(oc, ec), r(o, u), r(o, d), r(o, ue), r(oc, uec), r(ue, e) }')
    printf ' | %s\n' "$row"
    rows+=("${q[ours]} ${us[ours]} ${q[echo]:-0} ${us[echo]:-0} ${q[unbound]:-0} ${us[unbound]:-0} ${q[dnsdist]:-0} ${us[dnsdist]:-0} ${q[uecho]:-0} ${us[uecho]:-0} $row")
  done
  # Medians, column by column.
  printf '%s\n' "${rows[@]}" | awk -v threads="$threads" -v gen="$gen" '
    { for (c = 1; c <= NF; c++) v[c, NR] = $c }
    function median(c,    i, j, t, a, m) { m = 0
      for (i = 1; i <= NR; i++) if (v[c, i] != "-") a[++m] = v[c, i] + 0
      for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return m == 0 ? "-" : (m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2) }
    END { printf "threads=%s %s medians: ours %.0f q/s %.2f us/q; echo %.0f q/s %.2f us/q; unbound %.0f q/s %.2f us/q;" \
            " dnsdist %.0f q/s %.2f us/q; uecho %.0f q/s %.2f us/q | ours/echo q/s %s, cpu/q %s (median of round ratios);" \
            " cpu/q difference of medians, ours minus echo: %+.2f us/q;" \
            " ours/unbound %s; ours/dnsdist %s; ours/uecho q/s %s, cpu/q %s; uecho/echo q/s %s\n",
            threads, gen, median(1), median(2), median(3), median(4), median(5), median(6), median(7), median(8),
            median(9), median(10), median(11), median(12), median(2) - median(4), median(13), median(14),
            median(15), median(16), median(17) }'
}

cache_part() {
  awk -v n="$names" 'BEGIN { for (i = 0; i < n; i++)
    printf "h%d.z%d.peer.bench 10.%d.%d.%d\n", i, i % 97, int(i / 65536) % 256, int(i / 256) % 256, i % 256 }' \
    >"$dir/names.txt"
  awk '{ print $1, "A" }' "$dir/names.txt" >"$dir/queries.txt"

  # The upstream that holds the names, for the peers' priming pass.
  local up_port up_pid threads k gen
  up_port=$(free_port)
  {
    unbound_conf "$up_port" 1 '  local-zone: "peer.bench." static'
    awk '{ printf "  local-data: \"%s. 3600 IN A %s\"\n", $1, $2 }' "$dir/names.txt"
  } >"$dir/upstream.conf"
  pin_to "$( [[ $pin == 1 ]] && join_cpus "${cpu_set[@]}")"
  "${pinned[@]}" unbound -c "$dir/upstream.conf" >"$dir/upstream.log" 2>&1 &
  up_pid=$!
  pids+=("$up_pid")
  wait_answering "$up_port" "$up_pid" h0.z0.peer.bench NOERROR "$(date +%s.%N)" >/dev/null

  echo "== cache hits: $names names; servers: ${cache_servers[*]}"
  for threads in $thread_counts; do
    if ! fits "$threads"; then
      echo "threads=$threads: skipped, the CPU set (${cpu_set[*]}) leaves no CPU for the generator"
      continue
    fi
    for k in "${cache_servers[@]}"; do start_server "$k" "$threads" "$up_port"; done
    for k in "${cache_servers[@]}"; do
      wait_answering "${port[$k]}" "${pid[$k]}" h0.z0.peer.bench NOERROR "$(date +%s.%N)" >/dev/null
      prime "${port[$k]}"
    done
    for gen in $cache_load; do
      cache_rounds "$gen" "$threads" | tee "$dir/rounds.txt"
      summary+=("cache $(tail -n 1 "$dir/rounds.txt")")
    done
    for k in "${cache_servers[@]}"; do stop "${pid[$k]}"; done
  done
  stop "$up_pid"
}

# Samples our server's resident set every 10 ms while it swaps in the second
# list under load; prints "steady_kb peak_kb settled_kb ms_above_twice swap_line".
swap_rss() {  # port pid threads
  local steady peak samples=0 above=0 rss line perf_pid
  steady=$(rss_kb "$2")
  peak=$steady
  pin_to "$(perf_cpus "$3")"
  "${pinned[@]}" dnsperf -s 127.0.0.1 -p "$1" -d "$dir/swap-queries.txt" -l 600 -c "$clients" \
    -T "$perf_threads" -q "$outstanding" >"$dir/swap-perf.txt" 2>&1 &
  perf_pid=$!
  sleep 1
  local before
  before=$(grep -c "^swap" "$dir/ours.log" || true)
  kill -USR1 "$2"
  # Time above twice the steady figure is summed from the clock between
  # samples (a busy machine stretches the 10 ms).
  local now last=${EPOCHREALTIME/./}
  while (($(grep -c '^swap' "$dir/ours.log" || true) == before)); do
    rss=$(rss_kb "$2")
    now=${EPOCHREALTIME/./}
    ((rss > peak)) && peak=$rss
    ((rss > 2 * steady)) && above=$((above + now - last))
    last=$now
    samples=$((samples + 1))
    ((samples < 60000)) || break
    sleep 0.01
  done
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  sleep 1
  line=$(grep '^swap' "$dir/ours.log" | tail -n 1)
  echo "$steady $peak $(rss_kb "$2") $((above / 1000)) $line"
}

block_part() {
  # Names shaped like those of real lists: a host label, a site label and a
  # handful of top-level domains; the second list for the swap has other hosts.
  local gen='BEGIN { split("com net org io info biz xyz example", tld, " ")
    for (i = from; i < from + n; i++) printf "ads%d.tracker%d.%s\n", i, (i * 7919 + int(i / 8)) % 50000, tld[i % 8 + 1] }'
  local half=$((block_names / 2))
  awk -v n="$block_names" -v from=0 "$gen" >"$dir/block-names.txt"
  awk -v n="$block_names" -v from="$half" "$gen" | awk '{ print "0.0.0.0", $1 }' >"$dir/block-new.txt"
  # The swap's load: names on both lists, so every answer stays NXDOMAIN and
  # nothing reaches the upstream or the response cache.
  tail -n "+$((half + 1))" "$dir/block-names.txt" | shuf -n "$(((block_names - half) < 100000 ? block_names - half : 100000))" \
    --random-source=<(yes) | awk '{ print $1, "A" }' >"$dir/swap-queries.txt"
  awk '{ print "0.0.0.0", $1 }' "$dir/block-names.txt" >"$dir/block-list.txt"
  awk '{ printf "  local-zone: \"%s.\" always_nxdomain\n", $1 }' "$dir/block-names.txt" >"$dir/block-zones.conf"
  local sample=$((block_names < 100000 ? block_names : 100000))
  shuf -n "$sample" --random-source=<(yes) "$dir/block-names.txt" | awk '{ print $1, "A" }' \
    >"$dir/block-queries.txt"
  local listed
  listed=$(head -n 1 "$dir/block-names.txt")

  local http_port http_pid
  http_port=$(free_port)
  python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$http_port" >"$dir/http.log" 2>&1 &
  http_pid=$!
  pids+=("$http_pid")

  echo "== block list: $block_names names, NXDOMAIN answers"
  local threads ours_port ours_pid unb_port unb_pid ours_load unb_load ours_rss unb_rss t0
  for threads in $thread_counts; do
    ours_port=$(free_port)
    pin_to "$(server_cpus "$threads")"
    t0=$(date +%s.%N)
    "${pinned[@]}" "$server" "$ours_port" "$threads" block "$dir/block-list.txt" \
      "http://127.0.0.1:$http_port/block-new.txt" >"$dir/ours.log" 2>&1 &
    ours_pid=$!
    pids+=("$ours_pid")
    ours_load=$(wait_answering "$ours_port" "$ours_pid" "$listed" NXDOMAIN "$t0")
    ours_rss=$(rss_kb "$ours_pid")
    unb_port=$(free_port)
    unbound_conf "$unb_port" "$threads" "  include: \"$dir/block-zones.conf\"" >"$dir/unbound.conf"
    t0=$(date +%s.%N)
    pin_to "$(server_cpus "$threads")"
    "${pinned[@]}" unbound -c "$dir/unbound.conf" >"$dir/unbound.log" 2>&1 &
    unb_pid=$!
    pids+=("$unb_pid")
    unb_load=$(wait_answering "$unb_port" "$unb_pid" "$listed" NXDOMAIN "$t0")
    unb_rss=$(rss_kb "$unb_pid")
    echo "threads=$threads: load ours ${ours_load} s ($(grep '^ready' "$dir/ours.log")), unbound ${unb_load} s;" \
      "resident after load ours $(mb "$ours_rss") MB, unbound $(mb "$unb_rss") MB" \
      "($(awk -v a="$ours_rss" -v b="$unb_rss" 'BEGIN { printf "%.3f", a / b }') of it)"
    compare_generators block "$block_load" "$threads" "$ours_port" "$ours_pid" "$unb_port" "$unb_pid" \
      "$dir/block-queries.txt"
    stop "$unb_pid"

    read -r steady peak settled above line < <(swap_rss "$ours_port" "$ours_pid" "$threads")
    local new_listed old_status new_status
    new_listed=$(awk 'END { print $2 }' "$dir/block-new.txt")
    new_status=$(dig +time=1 +tries=1 @127.0.0.1 -p "$ours_port" "$new_listed" A | awk '/status:/ { print $6 }')
    old_status=$(dig +time=1 +tries=1 @127.0.0.1 -p "$ours_port" "$listed" A | awk '/status:/ { print $6 }')
    echo "threads=$threads: swap under load ($line): resident steady $(mb "$steady") MB, peak $(mb "$peak") MB" \
      "($(awk -v a="$peak" -v b="$steady" 'BEGIN { printf "%.2f", a / b }')x), settled $(mb "$settled") MB;" \
      "above twice the steady figure for ${above} ms; new list ${new_status%,}, old list ${old_status%,};" \
      "lost during the swap run: $(awk '/Queries lost:/ { print $3 }' "$dir/swap-perf.txt")"
    stop "$ours_pid"
  done
  stop "$http_pid"
}

for part in $parts; do
  case $part in
    cache) cache_part ;;
    block) block_part ;;
    *) echo "dns_peer: unknown part $part (cache, block)" >&2; exit 2 ;;
  esac
done
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "cache names=$names block names=$block_names seconds=$secs rounds=$rounds" \
  "cache load: $cache_load; block load: $block_load; pinned: $([[ $pin == 1 ]] && echo "yes, CPUs ${cpu_set[*]}" || echo no)"
echo "load average at start $load_at_start, at the end $(cut -d' ' -f1-3 /proc/loadavg) on $cpus CPUs" \
  "(other work on the machine runs beside the benchmark: compare the ratios of one run)"
