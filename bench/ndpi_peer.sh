#!/usr/bin/env bash
# Our packet path beside nDPI's ndpiReader on the same recorded traffic.
#
# Writes a mixed pcap (TLS with SNI, HTTP, DNS, QUIC Initials, SSH, random
# UDP) with bench/mkpcap.py, then runs bench/packet_path_bench.cpp (header
# parsing, reassembly, classification with extractors and content summary,
# and evaluate_packet against 200 rules) and `ndpiReader -n 1 -l LOOPS` on
# it, alternating which goes first, ROUNDS times each, one thread each, both
# pinned to the same CPU, and prints both packet rates of every round, their
# medians, the ratio ours / ndpiReader and our heap allocations and lock
# acquisitions per packet after the first pass over the file (the warm-up),
# in every mode (counts: the same on every run of one build).
#
# Like for like: ndpiReader starts its flows afresh on every loop over the
# file, and packet_path_bench runs in both of its modes that do: `fresh`
# forgets every flow of its flow table and reassembly tables between passes
# (keeping their memory), `new` makes new tables for every pass (so their
# growth is paid again too, as ndpiReader frees its flows' memory between
# loops). Both pay every flow's first packets and classification on every
# pass; the ratio of each mode to ndpiReader is printed. The machine may be
# shared: compare ratios of one run, not raw figures.
#
# usage: bench/ndpi_peer.sh [BUILD_DIR=build/bench] [SECONDS=5] [ROUNDS=5] [FLOWS=2000] [SEED=7]
# Environment: CPU (default 5) is the CPU both programs are pinned to;
# MKPCAP names another generator; PCAP an existing file to use instead.
# Needs the packages of scripts/packages/bench/ (`make bench` installs them)
# and packet_path_bench and packet_path_allocs built in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
secs=${2:-5}
rounds=${3:-5}
flows=${4:-2000}
seed=${5:-7}
cpu=${CPU:-5}
ours=$build/bench/packet_path_bench
allocs=$build/bench/packet_path_allocs
mkpcap=${MKPCAP:-$root/bench/mkpcap.py}

for tool in ndpiReader python3 taskset; do
  command -v "$tool" >/dev/null || { echo "ndpi_peer: $tool missing (make bench installs it)" >&2; exit 1; }
done
for prog in "$ours" "$allocs"; do
  [[ -x $prog ]] || { echo "ndpi_peer: $prog missing (build the bench tree first)" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if [[ -n ${PCAP:-} ]]; then
  pcap=$PCAP
else
  pcap=$dir/out.pcap
  python3 "$mkpcap" "$pcap" "$flows" "$seed"
fi
pin=(taskset -c "$cpu")

# ndpiReader's own figure ("nDPI throughput: 81.79 K pps"), in packets per
# second. It reads the file once per loop and prints the figure of every
# loop; the first loop runs cold (its own first allocations, page faults) and
# is often well below the others, so the median over the loops is taken.
# Enough loops to run about as long as ours.
ndpi_pps() {
  local out
  out=$("${pin[@]}" ndpiReader -i "$pcap" -n 1 -l "$1" 2>&1)
  awk '/nDPI throughput:/ {
         v = $3; u = $4;
         if (u == "K") v *= 1000; else if (u == "M") v *= 1000000;
         print v }' <<<"$out" |
    python3 -c 'import statistics, sys
v = [float(x) for x in sys.stdin.read().split()]
if not v: sys.exit(1)
print(f"{statistics.median(v):.0f}")'
}
ours_pps() { "${pin[@]}" "$ours" "$pcap" "$secs" "$1" | awk '/^packets\/s:/ { print $2 }'; }

# Loops for ndpiReader: one probe run tells how long a loop takes.
probe=$(ndpi_pps 1)
packets=$("$ours" "$pcap" 0 | awk '/^packets:/ { print $2 }')
loops=$(python3 -c "import math;print(max(1, math.ceil($secs * $probe / $packets)))")
echo "pcap: $packets packets; both pinned to CPU $cpu; ndpiReader $loops loops per round"

# Counted after the first pass over the file (the warm-up, in which tables,
# pools and buffers grow to what the traffic needs).
# Every mode: the two compared with ndpiReader (forgotten flows, new tables)
# and the kept flows of a long-running engine.
echo "after warm-up (the first pass):"
for mode in fresh new keep; do
  case $mode in
    fresh) what="forgotten flows (fresh)" ;;
    new) what="new tables (new)" ;;
    keep) what="kept flows (keep)" ;;
  esac
  out=$("$allocs" "$pcap" 1 "$mode")
  awk -v what="$what" '/^allocations\/packet:/ { a = $2 } /^locks\/packet:/ { l = $2 }
       END { printf "%s: %s allocations and %s locks per packet\n", what, a, l }' <<<"$out"
done

a=(); n=(); b=()
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    x=$(ours_pps fresh); z=$(ours_pps new); y=$(ndpi_pps "$loops")
  else
    y=$(ndpi_pps "$loops"); z=$(ours_pps new); x=$(ours_pps fresh)
  fi
  a+=("$x"); n+=("$z"); b+=("$y")
  printf 'round %d: ours %s pps (forgotten flows), %s pps (new tables), ndpiReader %s pps, ratios %s and %s\n' \
    "$r" "$x" "$z" "$y" "$(ratio "$x" "$y")" "$(ratio "$z" "$y")"
done
python3 - "${a[*]}" "${n[*]}" "${b[*]}" <<'PY'
import statistics, sys
peer = [float(v) for v in sys.argv[3].split()]
mp = statistics.median(peer)
print(f"median ndpiReader {mp:.0f} pps")
for name, arg in (("forgotten flows", sys.argv[1]), ("new tables", sys.argv[2])):
    ours = [float(v) for v in arg.split()]
    ratios = [o / p for o, p in zip(ours, peer)]
    mo = statistics.median(ours)
    print(f"{name}: ours {mo:.0f} pps, ratio {mo / mp:.2f}x (per round {min(ratios):.2f}-{max(ratios):.2f})")
PY
