#!/usr/bin/env bash
# Builds the benchmark (release) and prints the table of docs/performance.md.
#   scripts/bench.sh            three runs, about five minutes
#   scripts/bench.sh --quick    one run, for a quick look
#   scripts/bench.sh --runs 5   more runs for a tighter median
# Each figure is measured side by side within each run (Funkwart against a
# bare reader, the line's physical limit, a plain Qt window, or a stand-in
# for a simpler design), so a busy machine moves both sides alike. The
# start-up figures need an X server: the benchmark runs inside xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
dir=build/bench
cmake --preset release -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target funkwart-bench

# Nothing here may open a real serial port: the benchmark maps COM1 and COM2
# to pseudo-terminals of its own, and anything it misses points nowhere.
export FUNKWART_COM1=/nonexistent/funkwart-com1
export FUNKWART_COM2=/nonexistent/funkwart-com2
exec xvfb-run -a -s "-screen 0 800x600x24" "$dir/bench/funkwart-bench" "$@"
