#!/usr/bin/env bash
# Runs every benchmark of an optimised build, each beside its raw limit in the same run.
set -euo pipefail
build=${1:-build/release}
echo "== simulator link: one exchange vs a raw round trip to the stand-in"
"$build/bench/link/kelvo_bench_link"
echo
echo "== TCP server: panel round trips vs a plain echo thread"
"$build/bench/net/kelvo_bench_net" --benchmark_repetitions=3
echo
echo "== whole server: panel request, link exchange, reply vs TCP + raw stand-in round trips"
"$build/bench/e2e/kelvo_bench_e2e" 2
echo
echo "== FlightGear source: full value sets per second, per property vs batched vs subscribed"
"$build/bench/flightgear/kelvo_bench_flightgear" 3
