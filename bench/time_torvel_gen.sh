#!/usr/bin/env bash
# Whole-process wall time of torvel_gen against torvel_gen_baseline, a C
# program that makes torvel_gen's system calls. Each run starts without "newfile"
# in a scratch directory. Prints both medians and their ratio.
#   bench/time_torvel_gen.sh [BUILD_DIR] [RUNS]    (default build/release, 300)
set -euo pipefail
build=$(realpath "${1:-build/release}")
runs=${2:-300}
gen=$build/pkg/storage/torvel/v1/torvel_gen/torvel_gen
base=$build/bench/torvel_gen_baseline
for b in "$gen" "$base"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# The two commands take turns in rounds, so drift in the machine's load
# falls on both alike; the medians are over all runs of all rounds.
rounds=6
per_round=$(( (runs + rounds - 1) / rounds ))
if command -v hyperfine >/dev/null; then
  for i in $(seq $rounds); do
    hyperfine -N --warmup 10 --runs "$per_round" --prepare 'rm -f newfile' --style none \
      --export-json "round$i.json" -n torvel_gen "$gen" -n baseline "$base" >/dev/null 2>&1
  done
  python3 - <<'PY'
import glob, json, statistics
times = {"torvel_gen": [], "baseline": []}
for f in glob.glob("round*.json"):
    for x in json.load(open(f))["results"]:
        times[x["command"]] += x["times"]
g, b = (statistics.median(times[k]) for k in ("torvel_gen", "baseline"))
print(f"{len(times['baseline'])} runs each: torvel_gen median {g*1e6:.0f} us, "
      f"baseline median {b*1e6:.0f} us, ratio {g/b:.3f}")
PY
else
  python3 - "$gen" "$base" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
gen, base, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = {gen: [], base: []}
for i in range(runs + 20):
    for cmd in (gen, base):
        if os.path.exists("newfile"): os.remove("newfile")
        t = time.perf_counter()
        subprocess.run([cmd], stdout=subprocess.DEVNULL, check=True)
        if i >= 20: times[cmd].append(time.perf_counter() - t)
g, b = statistics.median(times[gen]), statistics.median(times[base])
print(f"{runs} runs each: torvel_gen median {g*1e6:.0f} us, baseline median {b*1e6:.0f} us, "
      f"ratio {g/b:.3f}")
PY
fi
