#!/usr/bin/env python3
"""Turns one benchmark run into docs/PERFORMANCE.md and the data files the plots are drawn from.

    report.py RESULTS NET_JSON MACHINE OUT_DIR COMMAND

RESULTS: the "RESULT key=value ..." lines the benchmarks printed; NET_JSON: the TCP server
benchmark's JSON output; MACHINE: a few lines describing the machine; OUT_DIR: where
PERFORMANCE.md goes (the plot data go beside RESULTS); COMMAND: the command that made them.
"""
import json
import sys
from pathlib import Path


def parse_results(path):
    rows = []
    for line in Path(path).read_text().splitlines():
        if not line.startswith("RESULT "):
            continue
        row = {}
        for pair in line.split()[1:]:
            key, _, value = pair.partition("=")
            try:
                row[key] = float(value)
            except ValueError:
                row[key] = value
        rows.append(row)
    return rows


def find(rows, **match):
    for row in rows:
        if all(row.get(k) == v for k, v in match.items()):
            return row
    return None


def rate(x):
    return f"{x / 1000:.1f}k/s" if x >= 1000 else f"{x:.0f}/s"


def us(x):
    if x >= 1e6:
        return f"{x / 1e6:.2f} s"
    return f"{x / 1000:.2f} ms" if x >= 1000 else f"{x:.0f} us"


def net_rows(path):
    """BM_RoundTrip's counters by (clients, servers)."""
    try:
        data = json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return {}
    found = {}
    for bench in data.get("benchmarks", []):
        name = bench.get("name", "")
        if name.startswith("BM_RoundTrip/clients:"):
            parts = dict(p.split(":") for p in name.split("/")[1:] if ":" in p)
            found[(int(parts["clients"]), int(parts["servers"]))] = bench
    return found


def main():
    results, net_json, machine, out_dir, command = sys.argv[1:6]
    rows = parse_results(results)
    out = Path(out_dir)
    lines = []
    add = lines.append
    add("# KELVO Server: performance")
    add("")
    add("Every figure is measured beside its raw limit in the same run, on the same machine and "
        "under the same load; the ratios matter more than the rates, which move with the "
        "machine's load. Made by:")
    add("")
    add("```sh")
    add(command)
    add("```")
    add("")
    add("## Machine")
    add("")
    for line in Path(machine).read_text().splitlines():
        add(f"- {line}")
    add("")
    add("## Figures")
    add("")
    add("| benchmark | KELVO | raw limit | ratio |")
    add("|---|---|---|---|")

    link = find(rows, name="link")
    if link:
        add(f"| link exchange (read 4 bytes + process) vs one raw message round trip to the stand-in"
            f" | {rate(link['rate'])} | {rate(link['raw_rate'])} | {link['rate'] / link['raw_rate']:.2f} |")
    for (clients, servers), b in sorted(net_rows(net_json).items()):
        add(f"| TCP round trip through the server library, {clients} client(s) on {servers} "
            f"server(s), vs a plain echo thread | {rate(b['rt_per_s'])}, p50 {us(b['p50_us'])}, "
            f"p99 {us(b['p99_us'])} | {rate(b['raw_rt_per_s'])}, p50 {us(b['raw_p50_us'])}, "
            f"p99 {us(b['raw_p99_us'])} | {b['ratio']:.2f} |")
    e2e = [r for r in rows if r.get("name") == "e2e"]
    for busy, cost in sorted({(r.get("busy", 0.0), r["cost_us"]) for r in e2e}):
        for r in sorted((r for r in e2e if r.get("busy", 0.0) == busy and r["cost_us"] == cost),
                        key=lambda r: r["panels"]):
            beside = f", {int(busy)} spinning processes beside" if busy else ""
            add(f"| full panel round trip, {int(r['panels'])} panel(s), exchange cost "
                f"{int(cost)} us{beside} | {rate(r['rate'])}, p50 {us(r['p50_us'])}, "
                f"p99 {us(r['p99_us'])} | {rate(r['raw_rate'])}, p50 {us(r['raw_p50_us'])}, "
                f"p99 {us(r['raw_p99_us'])} | {r['rate'] / r['raw_rate']:.2f} "
                f"(p99 x{r['p99_us'] / r['raw_p99_us']:.1f}) |")
    for r in sorted((r for r in e2e if "echo_rate" in r and r.get("busy", 0.0) == 0),
                    key=lambda r: r["panels"]):
        add(f"| full panel round trip, {int(r['panels'])} panel(s), exchange cost 0 us, vs a plain "
            f"echo thread per port driven by the same panels | {rate(r['rate'])}, p50 "
            f"{us(r['p50_us'])}, p99 {us(r['p99_us'])} | {rate(r['echo_rate'])}, p50 "
            f"{us(r['echo_p50_us'])}, p99 {us(r['echo_p99_us'])} | "
            f"{r['rate'] / r['echo_rate']:.2f} (p99 x{r['p99_us'] / r['echo_p99_us']:.1f}) |")
    hang = find(rows, name="hang")
    if hang:
        add(f"| simulator stopped under load (nine panels asking, {int(hang['samples'])} new "
            f"connections during the hang): new connection taken / its row (the window's "
            f"thread) / SIGTERM to exit, worst sample | {hang['taken_ms']:.1f} ms / "
            f"{hang['row_ms']:.1f} ms / {hang['term_ms']:.0f} ms | targets 10 ms / 100 ms / "
            f"2000 ms | |")
    startup = find(rows, name="startup")
    if startup:
        add(f"| start-up to all nine ports listening (median) | {startup['ms']:.0f} ms | "
            f"{startup['raw_ms']:.1f} ms | x{startup['ms'] / startup['raw_ms']:.0f} |")
    rss = find(rows, name="idle_rss")
    if rss:
        grow = rss["mb_after"] - rss["mb_before"]
        raw_grow = rss["raw_mb_after"] - rss["raw_mb_before"]
        add(f"| resident memory, then with {int(rss['connections'])} idle connections | "
            f"{rss['mb_before']:.1f} MB, then {rss['mb_after']:.1f} MB (+{grow:.1f} MB) | "
            f"{rss['raw_mb_before']:.1f} MB, then {rss['raw_mb_after']:.1f} MB "
            f"(+{raw_grow:.1f} MB) | +{grow - raw_grow:.1f} MB |")
    cpu = find(rows, name="idle_cpu")
    if cpu:
        add(f"| idle CPU, nothing connected / 1000 idle connections | {cpu['ms_per_s']:.2f} / "
            f"{cpu['connected_ms_per_s']:.2f} ms per s | {cpu['raw_ms_per_s']:.2f} / "
            f"{cpu['raw_connected_ms_per_s']:.2f} ms per s | |")
    page = find(rows, name="page_latency")
    if page:
        add(f"| served instrument page: change in the stand-in to the page, a live subscriber at "
            f"{int(page['hz'])} Hz, vs the former polling page through kelvo-web at 20 rounds a "
            f"second (one run of the old main) | p50 {page['p50_ms']:.1f} ms, p95 "
            f"{page['p95_ms']:.1f} ms, p99 {page['p99_ms']:.1f} ms | p50 "
            f"{page['polling_p50_ms']:.1f} ms, p95 {page['polling_p95_ms']:.1f} ms | "
            f"x{page['polling_p50_ms'] / page['p50_ms']:.1f} (medians) |")
    pages_cpu = find(rows, name="page_cpu")
    if pages_cpu:
        add(f"| server CPU with {int(pages_cpu['pages'])} served pages open at "
            f"{int(pages_cpu['hz'])} Hz, values changing | {pages_cpu['cpu_percent']:.1f} % of a "
            f"core, {rate(pages_cpu['pushes_per_s'])} pushes | | |")
    add("")
    add("Ratio: KELVO's rate over the raw limit's (higher is better; for start-up and memory, "
        "KELVO over raw). \"p99 xN\": KELVO's 99th-percentile latency over the raw path's.")
    add("")
    add("The raw limits: for the link, one message frame to the stand-in's window socket and its "
        "answer with no link code; for the TCP library, a thread that echoes with one poll over "
        "its connections; for the full round trip, one thread that waits on every panel "
        "connection with one poll and for each request makes one raw round trip to the stand-in "
        "and sends a fixed reply (the fastest any server that asks the simulator once per request "
        "could be, one request at a time), and beside it the network's own limit, a plain echo "
        "thread per port that answers with no simulator behind it, driven by the same panel "
        "threads; for start-up, memory and CPU, this benchmark binary "
        "started as a plain listener on the same nine ports that holds its connections in one "
        "poll loop.")
    add("")

    add("## Targets")
    add("")

    def verdict(ok):
        return "met" if ok else "missed"

    for busy in sorted({r.get("busy", 0.0) for r in e2e}):
        one = find(e2e, cost_us=0.0, panels=1.0, busy=busy) or (
            find(e2e, cost_us=0.0, panels=1.0) if busy == 0 else None)
        if one:
            ratio = one["rate"] / one["raw_rate"]
            where = f"with {int(busy)} spinning processes beside" if busy else "quiet"
            add(f"- One panel, no exchange cost, {where}: at least 0.8 of the raw limit: "
                f"**{ratio:.2f}**, {verdict(ratio >= 0.8)}.")
    net = net_rows(net_json)
    for panels in (9, 64):
        r = find(e2e, cost_us=0.0, panels=float(panels), busy=0.0) or find(
            e2e, cost_us=0.0, panels=float(panels))
        echo = net.get((panels, 9))
        if r and echo:
            ratio = r["rate"] / echo["raw_rt_per_s"]
            beside = ""
            if "echo_rate" in r:
                beside = (f" Against the echo threads driven by the same panel threads "
                          f"({rate(r['echo_rate'])}): {r['rate'] / r['echo_rate']:.2f}.")
            add(f"- {panels} panels, at least 0.9 of the plain echo thread of the TCP benchmark "
                f"({rate(echo['raw_rt_per_s'])}): **{ratio:.2f}** ({rate(r['rate'])}), "
                f"{verdict(ratio >= 0.9)}.{beside}")
    if hang:
        ok = hang["taken_ms"] <= 10 and hang["row_ms"] <= 100 and hang["term_ms"] <= 2000
        add(f"- Simulator stopped under load: a new connection taken within 10 ms, its row and the "
            f"window within 100 ms, SIGTERM within 2 s: **{hang['taken_ms']:.1f} ms, "
            f"{hang['row_ms']:.1f} ms, {hang['term_ms']:.0f} ms**, {verdict(ok)}.")
    notes = Path(out_dir) / "PERFORMANCE-notes.md"
    if notes.exists():
        add("")
        add(notes.read_text().rstrip())
    add("")
    add("## Plots")
    add("")
    add("![Requests per second against the number of panels](perf-throughput.png)")
    add("")
    add("![p50 and p99 latency against the number of panels](perf-latency.png)")
    add("")
    (out / "PERFORMANCE.md").write_text("\n".join(lines) + "\n")

    # Plot data beside the results: one file per exchange cost, a row per panel count, from the
    # runs with nothing spinning beside them.
    out = Path(results).parent
    quiet = [r for r in rows if r.get("name") == "e2e" and r.get("busy", 0.0) == 0]
    for cost in sorted({r["cost_us"] for r in quiet}):
        with open(out / f"perf-e2e-{int(cost)}.dat", "w") as data:
            data.write("# panels rate p50_us p99_us raw_rate raw_p50_us raw_p99_us\n")
            for r in sorted((r for r in quiet if r["cost_us"] == cost),
                            key=lambda r: r["panels"]):
                data.write(f"{int(r['panels'])} {r['rate']} {r['p50_us']} {r['p99_us']} "
                           f"{r['raw_rate']} {r['raw_p50_us']} {r['raw_p99_us']}\n")


if __name__ == "__main__":
    main()
