#!/usr/bin/env bash
# Our packet path beside nDPI's ndpiReader on the same recorded traffic.
#
# Writes a mixed pcap (TLS, HTTP, DNS, QUIC Initials, SSH, UDP noise) with
# ../shared/tools/mkpcap.py, then runs bench/packet_path_bench.cpp (header
# parsing, reassembly, classification with extractors and content summary,
# and evaluate_packet against 200 rules) and `ndpiReader -n 1` on it
# alternately, ROUNDS times each, one thread each, and prints both packet
# rates of every round, their medians and the ratio ours / ndpiReader. The
# machine may be shared: compare ratios, not raw figures.
#
# usage: bench/ndpi_peer.sh [BUILD_DIR=build/bench] [SECONDS=5] [ROUNDS=3] [FLOWS=2000] [SEED=7]
# Needs the packages of scripts/packages/bench/ (`make bench` installs them)
# and packet_path_bench built in BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
secs=${2:-5}
rounds=${3:-3}
flows=${4:-2000}
seed=${5:-7}
ours=$build/bench/packet_path_bench
# The shared tools sit beside the checkout (or beside a worktree's parent).
mkpcap=${MKPCAP:-}
for c in "$root/../shared/tools/mkpcap.py" "$root/../../shared/tools/mkpcap.py"; do
  [[ -z $mkpcap && -f $c ]] && mkpcap=$c
done

for tool in ndpiReader python3; do
  command -v "$tool" >/dev/null || { echo "ndpi_peer: $tool missing (make bench installs it)" >&2; exit 1; }
done
[[ -x $ours ]] || { echo "ndpi_peer: $ours missing (build the bench tree first)" >&2; exit 1; }
[[ -n $mkpcap ]] || { echo "ndpi_peer: ../shared/tools/mkpcap.py missing (or set MKPCAP)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pcap=$dir/out.pcap
python3 "$mkpcap" "$pcap" "$flows" "$seed"

# ndpiReader's own figure ("nDPI throughput: 81.79 K pps"), in packets per
# second. It reads the file once per loop; enough loops to run about as long
# as ours.
ndpi_pps() {
  local out
  out=$(ndpiReader -i "$pcap" -n 1 -l "$1" 2>&1)
  awk '/nDPI throughput:/ {
         v = $3; u = $4;
         if (u == "K") v *= 1000; else if (u == "M") v *= 1000000;
         printf "%.0f\n", v; found = 1; exit }
       END { if (!found) exit 1 }' <<<"$out"
}
ours_pps() { "$ours" "$pcap" "$secs" | awk '/^packets\/s:/ { print $2 }'; }

# Loops for ndpiReader: one probe run tells how long a loop takes.
probe=$(ndpi_pps 1)
packets=$("$ours" "$pcap" 0 | awk '/^packets:/ { print $2 }')
loops=$(python3 -c "import math;print(max(1, math.ceil($secs * $probe / $packets)))")

a=(); b=()
for ((r = 1; r <= rounds; r++)); do
  x=$(ours_pps); y=$(ndpi_pps "$loops")
  a+=("$x"); b+=("$y")
  printf 'round %d: ours %s pps, ndpiReader %s pps (%d loops), ratio %s\n' "$r" "$x" "$y" "$loops" \
    "$(python3 -c "print(f'{$x / $y:.2f}')")"
done
python3 - "${a[*]}" "${b[*]}" <<'PY'
import statistics, sys
ours = [float(v) for v in sys.argv[1].split()]
peer = [float(v) for v in sys.argv[2].split()]
mo, mp = statistics.median(ours), statistics.median(peer)
print(f"median: ours {mo:.0f} pps, ndpiReader {mp:.0f} pps, ratio {mo / mp:.2f}x")
PY
