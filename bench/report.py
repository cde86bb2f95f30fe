#!/usr/bin/env python3
"""Writes bench/README.md and the plots from the files in bench/results/.

Usage: report.py RESULTS_DIR README_PATH

Reads what scripts/bench.sh left in RESULTS_DIR (CSV and JSON of the drivers in
bench/system and of bench/rtp/rtp_relay_bench); parts that were never run are
reported as such. Prints the summary line last.
"""

import csv
import json
import math
import os
import shutil
import statistics
import subprocess
import sys

PEER_ORDER = ["relay", "ceiling", "gstreamer", "socat", "direct"]
PEER_TEXT = {
    "relay": "siptranslator relay (the service)",
    "ceiling": "recvmmsg/sendmmsg ceiling (`udp-forwarder`)",
    "gstreamer": "GStreamer `udpsrc ! udpsink`",
    "socat": "socat `UDP4-RECV` → `UDP4-SENDTO`",
    "direct": "no forwarder (generator → receiver)",
}
LOSS_FREE = 0.1  # percent
CPU_RATE = 150000  # offered datagrams/s at which the CPU per datagram is compared
SUMMARY_KEYS = ["relay_lossfree_vs_ceiling", "cpu_per_packet_vs_ceiling", "p99_added_us_50x300",
                "p99_vs_ceiling_200x75", "allocs_per_packet", "threads_per_output", "bytes_per_stored_packet_ratio",
                "nack_p99_ms", "threads_peak_over_idle_1000", "remove_ports_free_p99_ms", "sigterm_exit_s_200",
                "idle_cpu_ms_per_output_s", "fleet_cpu_vs_ceiling_1000x50", "fleet_p99_vs_ceiling_1000x50",
                "idle_ms_per_output_s", "nack_p99_ms_1000"]
# gRPC's own thread pools (names as /proc/PID/task/*/comm cuts them to 15 characters): they grow and
# shrink with the load of calls, not with outputs.
GRPC_POOLS = {"default-executo", "event_engine", "grpcpp_sync_ser", "nexting_thread", "grpc_global_tim",
              "resolver-execut", "timer_manager"}
REMOVAL_OUTPUTS = 1000  # the figure of the summary
SIGTERM_OUTPUTS = 200


def median_spread(values, digits):
    """'median (min–max)' of the values, or the one value."""
    if not values:
        return "–"
    m = statistics.median(values)
    if min(values) == max(values):
        return fmt(float(m), digits)
    return f"{fmt(float(m), digits)} ({fmt(float(min(values)), digits)}–{fmt(float(max(values)), digits)})"


def percentile(values, p):
    """Nearest rank, as the drivers compute it."""
    if not values:
        return None
    v = sorted(values)
    rank = min(max(math.ceil(p / 100 * len(v)), 1), len(v))
    return v[rank - 1]


def read_csv(path):
    if not os.path.exists(path):
        return None
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def read_kv(path, sep="="):
    out = {}
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if sep in line:
                k, v = line.split(sep, 1)
                out[k.strip()] = v.strip()
    return out


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def fmt(v, digits=1):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "–"
    if isinstance(v, float):
        return f"{v:,.{digits}f}"
    return f"{v:,}"


def ratio(a, b, digits=2):
    if a is None or b in (None, 0):
        return None
    return round(a / b, digits)


def gnuplot(script, results):
    if shutil.which("gnuplot") is None:
        return False
    r = subprocess.run(["gnuplot"], input=script, text=True, cwd=results, capture_output=True)
    if r.returncode != 0:
        sys.stderr.write("gnuplot: " + r.stderr)
        return False
    return True


class Report:
    def __init__(self, results):
        self.results = results
        self.lines = []
        self.summary = {}
        self.summary_pooled = {}
        self.extra = {}

    def p(self, text=""):
        self.lines.append(text)

    def table(self, header, rows):
        self.p("| " + " | ".join(header) + " |")
        self.p("|" + "|".join("---" for _ in header) + "|")
        for r in rows:
            self.p("| " + " | ".join(str(c) for c in r) + " |")
        self.p()

    # ---- relay against peers

    def paired_cpu(self, sweep_reps):
        """The CPU comparison of the summary, from the dedicated run at CPU_RATE (cpu/sweep.csv): the
        relay and the ceiling in each repetition, one after the other in a random order; the ratio of each
        repetition's pair, median and spread."""
        rows = read_csv(os.path.join(self.results, "cpu", "sweep.csv"))
        if not rows:
            return
        by_rep = {}
        for r in rows:
            if int(r["target_pps"]) == CPU_RATE and float(r["cpu_ns_per_datagram"]) > 0:
                by_rep.setdefault(r["rep"], {})[r["peer"]] = float(r["cpu_ns_per_datagram"])
        pairs = [v["relay"] / v["ceiling"] for v in by_rep.values() if "relay" in v and "ceiling" in v]
        if not pairs:
            return
        relay = statistics.median(v["relay"] for v in by_rep.values() if "relay" in v)
        ceiling = statistics.median(v["ceiling"] for v in by_rep.values() if "ceiling" in v)
        self.summary["cpu_per_packet_vs_ceiling"] = round(statistics.median(pairs), 2)
        self.extra["cpu_per_packet_vs_ceiling_spread"] = (round(min(pairs), 2), round(max(pairs), 2))
        self.p(f"CPU per datagram at {CPU_RATE:,} datagrams/s, measured apart: the relay and the ceilings only, "
               f"{len(pairs)} repetitions of 3 s, the peers in a random order in each. The relay's CPU divided by "
               f"the ceiling's in the same repetition: median **{statistics.median(pairs):.2f}**, spread "
               f"{min(pairs):.2f}–{max(pairs):.2f} (medians of each side: {relay / 1000:.2f} and "
               f"{ceiling / 1000:.2f} µs). This is the summary's `cpu_per_packet_vs_ceiling`; the short sweep "
               f"above gives it too, from {sweep_reps} repetition{'s' if sweep_reps != 1 else ''}.")
        self.p()
        gso = [v["relay"] / v["ceiling-gso"] for v in by_rep.values() if "relay" in v and "ceiling-gso" in v]
        if gso:
            ceiling_gso = statistics.median(v["ceiling-gso"] for v in by_rep.values() if "ceiling-gso" in v)
            self.extra["cpu_per_packet_vs_ceiling_gso"] = round(statistics.median(gso), 2)
            self.p("The relay sends runs of equal-sized datagrams as one segmented send (UDP_SEGMENT), which the "
                   "ceiling does not; that is what can bring the figure above below 1. Against `ceiling-gso`, the same "
                   "forwarder sending with the relay's segmented sender, in the same repetitions: median "
                   f"**{statistics.median(gso):.2f}**, spread {min(gso):.2f}–{max(gso):.2f} (its median "
                   f"{ceiling_gso / 1000:.2f} µs). What remains is the relay's own work: the retransmission "
                   "buffer, epoll over many sockets, the dual-stack socket.")
            self.p()

    def sweep(self):
        rows = read_csv(os.path.join(self.results, "sweep.csv"))
        lat = read_csv(os.path.join(self.results, "latency.csv"))
        env = read_kv(os.path.join(self.results, "environment.txt"), ":")
        self.p("## 1. Relay throughput beside other forwarders")
        self.p()
        if not rows:
            self.p("Not measured yet: run `make bench`.")
            self.p()
            return
        reps = len({r["rep"] for r in rows})
        rates = sorted({int(r["target_pps"]) for r in rows})
        peers = [p for p in PEER_ORDER if any(r["peer"] == p for r in rows)]
        med = {}
        for p in peers:
            for rate in rates:
                sel = [r for r in rows if r["peer"] == p and int(r["target_pps"]) == rate]
                if not sel:
                    continue
                med[(p, rate)] = {
                    "offered": statistics.median(float(r["offered_pps"]) for r in sel),
                    "delivered": statistics.median(float(r["delivered_pps"]) for r in sel),
                    "loss": statistics.median(float(r["loss_pct"]) for r in sel),
                    "cpu": statistics.median(float(r["cpu_ns_per_datagram"]) for r in sel),
                }
        best = {p: max(med[(p, r)]["delivered"] for r in rates if (p, r) in med) for p in peers}
        # Loss-free: below LOSS_FREE in every repetition, not only in the median.
        lossfree = {}
        for p in peers:
            ok = [rate for rate in rates
                  if any(r["peer"] == p and int(r["target_pps"]) == rate for r in rows)
                  and all(float(r["loss_pct"]) < LOSS_FREE for r in rows
                          if r["peer"] == p and int(r["target_pps"]) == rate)]
            lossfree[p] = max(ok) if ok else None
        self.p(
            "Each forwarder is a separate process that receives on 127.0.0.1 and sends every datagram on to "
            "one receiver on 127.0.0.1. One generator feeds them all with 1200-byte RTP datagrams at a paced "
            f"offered rate (sendmmsg in chunks of up to 64) for {fmt(float(self.meta.get('sweep_seconds', 1.5)))} s "
            f"per point; the receiver counts unique arrivals. Offered rates: {', '.join(f'{r // 1000}k' for r in rates)} "
            f"datagrams/s; {reps} repetitions, the forwarders in a random order at each rate so that changes in the "
            "machine's load hit all of them; every figure is the median over the repetitions. The relay is the "
            f"whole service (`{self.meta.get('build_dir', 'build')}/siptranslator`) with one output added through its "
            "control API; its transcoder "
            "(`stub-transcoder`) sends nothing and the generator takes its place."
        )
        self.p()
        self.p(f"Versions: {env.get('gstreamer', '–')}; {env.get('socat', '–')}.")
        self.p()
        relay_best = best.get("relay")
        header = ["Forwarder", "Max delivered (datagrams/s)", "Relay ÷ this",
                  f"Highest loss-free offered rate (loss < {LOSS_FREE} % in every repetition)"]
        table = []
        for p in peers:
            table.append([PEER_TEXT[p], fmt(best[p], 0), fmt(ratio(relay_best, best[p]), 2),
                          fmt(lossfree[p]) if lossfree[p] else "none"])
        self.table(header, table)
        self.summary["relay_lossfree_vs_ceiling"] = ratio(lossfree.get("relay"), lossfree.get("ceiling"))
        self.extra["relay_vs_ceiling_max_delivered"] = ratio(relay_best, best.get("ceiling"))
        self.extra["relay_vs_gstreamer"] = ratio(relay_best, best.get("gstreamer"))
        self.extra["lossfree"] = lossfree

        self.p("Loss (%) by offered rate, medians:")
        self.p()
        self.table(["Offered (datagrams/s)"] + peers,
                   [[fmt(rate)] + [fmt(med[(p, rate)]["loss"], 2) if (p, rate) in med else "–" for p in peers]
                    for rate in rates])
        self.p("CPU time of the forwarder process per delivered datagram (µs; all its threads, from "
               "`/proc/PID/task/*/schedstat`), medians. This is the figure least disturbed by other work on the "
               "machine; at low rates every datagram pays a thread wake-up, at high rates the system calls are "
               "batched:")
        self.p()
        self.table(["Offered (datagrams/s)"] + peers + ["relay ÷ ceiling CPU"],
                   [[fmt(rate)] + [fmt(med[(p, rate)]["cpu"] / 1000, 2) if (p, rate) in med else "–" for p in peers]
                    + [fmt(ratio(med.get(("relay", rate), {}).get("cpu"), med.get(("ceiling", rate), {}).get("cpu")))]
                    for rate in rates])
        at = CPU_RATE if ("relay", CPU_RATE) in med and ("ceiling", CPU_RATE) in med else None
        if at and med[("ceiling", at)]["cpu"] > 0:
            self.summary["cpu_per_packet_vs_ceiling"] = ratio(med[("relay", at)]["cpu"], med[("ceiling", at)]["cpu"])
        self.paired_cpu(reps)
        cpu_ratios = [med[("relay", r)]["cpu"] / med[("ceiling", r)]["cpu"] for r in rates
                      if ("relay", r) in med and ("ceiling", r) in med and med[("ceiling", r)]["cpu"] > 0]
        if cpu_ratios:
            self.p(f"Over all rates the relay spends a median {statistics.median(cpu_ratios):.2f} times the ceiling's "
                   "CPU per datagram: it parses each packet, copies it into the retransmission buffer (index slot, "
                   "a log of 64 KiB segments, at most one eviction) and waits in epoll for many sockets "
                   "where the ceiling blocks in its one socket's read, but sends runs of equal-sized datagrams "
                   "as one segmented send where the ceiling sends each datagram through the stack.")
            self.p()

        with open(os.path.join(self.results, "loss.dat"), "w") as f:
            f.write("# offered_kpps " + " ".join(peers) + "\n")
            for rate in rates:
                f.write(f"{rate / 1000} " + " ".join(
                    f"{med[(p, rate)]['loss']:.4f}" if (p, rate) in med else "NaN" for p in peers) + "\n")
        plots = ", ".join(
            f"'loss.dat' using 1:{i + 2} with linespoints lw 2 title '{p}'" for i, p in enumerate(peers))
        if gnuplot(
            "set terminal pngcairo size 900,520 font 'DejaVu Sans,11'\n"
            "set output 'loss_vs_rate.png'\n"
            "set title 'Loss against offered rate (1200-byte datagrams, medians)'\n"
            "set xlabel 'offered rate (thousand datagrams/s)'\nset ylabel 'loss (%)'\n"
            "set yrange [0:100]\nset grid\nset key top left\n"
            f"plot {plots}\n", self.results):
            self.p("![Loss against offered rate](results/loss_vs_rate.png)")
            self.p()

        self.p("## 2. Latency through the relay")
        self.p()
        if not lat:
            self.p("Not measured yet.")
            self.p()
            return
        pooled = [r for r in lat if r.get("rep", "all") == "all"]
        per_rep = [r for r in lat if r.get("rep", "all") != "all"]
        reps = len({r["rep"] for r in per_rep})
        rate = pooled[0]["rate_pps"]
        self.p(
            f"Each forwarder gets {rate} datagrams/s, one `send` per datagram stamped with CLOCK_REALTIME just "
            "before the call; the delay is the kernel's receive stamp (SO_TIMESTAMPNS, taken on loopback when the "
            "forwarder's send reaches the device) minus that stamp, so the receiver's own scheduling is not in it. "
            "The `direct` row is the floor without a forwarder; *added* is the forwarder's percentile minus the "
            f"floor's. {reps} repetitions with the forwarders interleaved; the percentiles pool all of them "
            f"({pooled[0]['count']} samples per forwarder); the last column is the median over the repetitions of "
            "each repetition's added p99, which a burst of load in one repetition does not move."
        )
        self.p()
        by = {r["peer"]: r for r in pooled}
        direct = by.get("direct")
        rep_added = {}
        for p in by:
            vals = []
            for rep in sorted({r["rep"] for r in per_rep}):
                a = [r for r in per_rep if r["rep"] == rep and r["peer"] == p]
                d = [r for r in per_rep if r["rep"] == rep and r["peer"] == "direct"]
                if a and d:
                    vals.append(float(a[0]["p99_us"]) - float(d[0]["p99_us"]))
            rep_added[p] = statistics.median(vals) if vals else None
        table = []
        for p in [p for p in PEER_ORDER if p in by]:
            r = by[p]
            added = float(r["p99_us"]) - float(direct["p99_us"]) if direct else None
            table.append([PEER_TEXT[p], r["p50_us"], r["p90_us"], r["p99_us"], r["p999_us"], r["max_us"],
                          fmt(added, 0) if p != "direct" else "–",
                          fmt(rep_added[p], 0) if p != "direct" else "–"])
        self.table(["Forwarder", "p50 µs", "p90 µs", "p99 µs", "p99.9 µs", "max µs", "added p99 µs (pooled)",
                    "added p99 µs (median of repetitions)"], table)
        if rep_added.get("relay") is not None:
            self.extra["p99_added_us_one_stream"] = round(rep_added["relay"])
        self.p(
            "When the machine is loaded, the tails (p99 and above) are set by how long a woken forwarder thread "
            "waits for a CPU, which the other builds decide: a scheduler trace (`perf sched timehist`) of the relay "
            "thread taken while this benchmark was written showed waits for a CPU of up to 9 ms, while its own run "
            "time per wake-up stayed in the microseconds. The p50 column is the cost of the forwarding path itself.")
        self.p()
        with open(os.path.join(self.results, "latency.dat"), "w") as f:
            peers = [p for p in PEER_ORDER if p in by]
            f.write("# percentile " + " ".join(peers) + "\n")
            for i, (name, col) in enumerate([("p50", "p50_us"), ("p90", "p90_us"), ("p99", "p99_us"),
                                             ("p99.9", "p999_us"), ("max", "max_us")]):
                f.write(f"{i} {name} " + " ".join(str(max(float(by[p][col]), 0.5)) for p in peers) + "\n")
        plots = ", ".join(
            f"'latency.dat' using 1:{i + 3}:xtic(2) with linespoints lw 2 title '{p}'" for i, p in enumerate(peers))
        if gnuplot(
            "set terminal pngcairo size 900,520 font 'DejaVu Sans,11'\n"
            "set output 'latency_percentiles.png'\n"
            f"set title 'One-way delay percentiles at {rate} datagrams/s'\n"
            "set ylabel 'delay (µs, log scale)'\nset logscale y\nset grid\nset key top left\n"
            "set xrange [-0.3:4.3]\n"
            f"plot {plots}\n", self.results):
            self.p("![Latency percentiles](results/latency_percentiles.png)")
            self.p()

    # ---- many outputs at one total rate

    def scale(self):
        rows = read_csv(os.path.join(self.results, "scale.csv"))
        threads = read_csv(os.path.join(self.results, "scale_threads.csv")) or []
        nacks = read_csv(os.path.join(self.results, "scale_nack.csv")) or []
        self.p("## 2b. Many outputs at one total rate (scaling)")
        self.p()
        if not rows:
            self.p("Not measured yet: run `make bench`.")
            self.p()
            return
        counts = sorted({int(r["outputs"]) for r in rows})
        reps = len({r["rep"] for r in rows})
        total = int(rows[0]["pps_per_output"]) * int(rows[0]["outputs"])
        self.p(
            f"`bench/rtp/relay-scale`: the whole service with N outputs added through its control API (stand-in "
            "transcoders sending nothing), beside N ceiling relays (`udp-forwarder`, one process and one socket "
            f"each) and the direct path, at one total rate of about {total:,} datagrams/s of 1200 bytes spread "
            "evenly over the N outputs; one generator (datagram k to output k mod N, paced, stamped), one "
            f"receiver (epoll over every sink, kernel receive stamps). {reps} repetitions per N with the three peers "
            "in random order; cells are medians with the spread (min–max) over the repetitions. Threads are the "
            "service process's with N outputs present: the relays run on the engine's loops and the per-output "
            "supervision (ping watchdog, container watch, the container handler's calls) on shared timers, "
            "workers and the process supervisor, so the count does not grow with N. CPU per datagram is all the "
            "service's threads (or all N "
            "ceiling processes) over the run, divided by the datagrams delivered.")
        self.p()
        if self.meta.get("scale_run"):
            self.p(f"This section alone: {self.meta['scale_run']}.")
            self.p()
        thr = {int(t["outputs"]): int(t["service_threads"]) for t in threads}

        def cell(values, digits):
            if not values:
                return "–"
            m = statistics.median(values)
            if len(values) == 1:
                return fmt(m, digits)
            return f"{fmt(m, digits)} ({fmt(min(values), digits)}–{fmt(max(values), digits)})"

        def sel(peer, n, key):
            return [float(r[key]) for r in rows if r["peer"] == peer and int(r["outputs"]) == n]

        table = []
        for n in counts:
            per = [r for r in rows if int(r["outputs"]) == n]
            table.append([n, per[0]["pps_per_output"], thr.get(n, "–"),
                          cell([v / 1000 for v in sel("service", n, "cpu_ns_per_datagram")], 2),
                          cell([v / 1000 for v in sel("ceiling", n, "cpu_ns_per_datagram")], 2),
                          cell(sel("service", n, "p50_us"), 0), cell(sel("service", n, "p99_us"), 0),
                          cell(sel("ceiling", n, "p50_us"), 0), cell(sel("ceiling", n, "p99_us"), 0),
                          cell(sel("direct", n, "p99_us"), 0),
                          cell(sel("service", n, "loss_pct"), 2), cell(sel("ceiling", n, "loss_pct"), 2)])
        self.table(["Outputs", "datagrams/s each", "service threads", "service CPU µs/datagram",
                    "ceiling CPU µs/datagram", "service p50 µs", "service p99 µs", "ceiling p50 µs",
                    "ceiling p99 µs", "direct p99 µs", "service loss %", "ceiling loss %"], table)

        def per_rep(n, f):
            out = []
            for rep in sorted({r["rep"] for r in rows}):
                by = {r["peer"]: r for r in rows if r["rep"] == rep and int(r["outputs"]) == n}
                if "service" in by:
                    v = f(by)
                    if v is not None:
                        out.append(v)
            return out

        added = per_rep(50, lambda by: float(by["service"]["p99_us"]) - float(by["direct"]["p99_us"])
                        if "direct" in by else None)
        if added:
            self.summary["p99_added_us_50x300"] = round(statistics.median(added))
            self.extra["p99_added_us_50x300_spread"] = (round(min(added)), round(max(added)))
        vs = per_rep(200, lambda by: float(by["service"]["p99_us"]) / float(by["ceiling"]["p99_us"])
                     if "ceiling" in by and float(by["ceiling"]["p99_us"]) > 0 else None)
        if vs:
            self.summary["p99_vs_ceiling_200x75"] = round(statistics.median(vs), 2)
            self.extra["p99_vs_ceiling_200x75_spread"] = (round(min(vs), 2), round(max(vs), 2))
        if len(thr) >= 2:
            lo, hi = min(thr), max(thr)
            self.summary["threads_per_output"] = round((thr[hi] - thr[lo]) / (hi - lo), 2)
        if nacks:
            p99s = [float(r["p99_ms"]) for r in nacks if int(r["answered"]) > 0]
            if p99s:
                self.summary["nack_p99_ms"] = round(statistics.median(p99s), 2)
            sent = sum(int(r["sent"]) for r in nacks)
            answered = sum(int(r["answered"]) for r in nacks)
            failed = sum(int(r["failed"]) for r in nacks)
            self.p(f"NACKs during the service's runs at {nacks[0]['outputs']} outputs: {sent} single RequestNack "
                   "calls over one gRPC connection, each output at most once per N x 25 ms (the default throttle "
                   f"of 100 ms does not refuse them), {failed} failed (an error status: "
                   f"throttled, or the packet not stored yet), {answered} answered on the wire; call start → "
                   "re-sent datagram p50 / p99 per repetition (ms): " +
                   ", ".join(f"{fmt(float(r['p50_ms']), 2)} / {fmt(float(r['p99_ms']), 2)}" for r in nacks) + ".")
            self.p()

    # ---- fleet shape

    def fleet(self):
        rows = read_csv(os.path.join(self.results, "fleet.csv"))
        per_n = read_csv(os.path.join(self.results, "fleet_fleet.csv")) or []
        nacks = read_csv(os.path.join(self.results, "fleet_nack.csv")) or []
        self.p("## 2c. Fleet shape: many quiet outputs")
        self.p()
        if not rows:
            self.p("Not measured yet: run `make bench` or `scripts/bench.sh fleet`.")
            self.p()
            return
        m = self.meta
        reps = len({r["rep"] for r in rows})
        pinned = m.get("fleet_cpus")
        self.p(
            "`bench/rtp/relay-scale --shapes`: the whole service with N outputs (stand-in transcoders sending "
            "nothing; one generator plays every transcoder, paced at N × the rate, 1200-byte datagrams stamped "
            "with their send time), beside two ceilings fed the same way: the **loop ceiling**, the N sockets "
            "served by as many `udp-forwarder --to-list` processes as the service has relay loops (one epoll set "
            "each, edge-triggered, recvmmsg/sendmmsg, nothing else), and the one-process-per-socket ceiling of "
            f"section 2b; and the direct path. {reps} repetitions per shape with the peers in random order; cells "
            "are medians with the spread (min–max). CPU per datagram is all the service's threads (all the "
            "ceiling's processes) over the run divided by the datagrams delivered; the ratio is taken per "
            "repetition against the loop ceiling. Added delay is the one-way delay (kernel stamps) minus the "
            "direct path's in the same repetition. NACKs: single RequestNack calls over one gRPC connection "
            "during the service's runs, call start → re-sent datagram on the wire.")
        self.p()
        where = (f"relay, peers and generators pinned to CPUs {pinned} (taskset)" if pinned else "not pinned")
        self.p(f"{where}; load average (1, 5, 15 min) before {m.get('fleet_load_before', '?')}, after "
               f"{m.get('fleet_load_after', '?')}.")
        if m.get("fleet_run"):
            self.p(f"This section alone: {m['fleet_run']}.")
        self.p()

        def cell(values, digits):
            if not values:
                return "–"
            med = statistics.median(values)
            if len(values) == 1 or min(values) == max(values):
                return fmt(float(med), digits)
            return f"{fmt(float(med), digits)} ({fmt(float(min(values)), digits)}–{fmt(float(max(values)), digits)})"

        shapes = []
        for r in rows:
            key = (int(r["outputs"]), int(r["pps_per_output"]))
            if key not in shapes:
                shapes.append(key)

        def by_rep(n, pps):
            out = {}
            for r in rows:
                if int(r["outputs"]) == n and int(r["pps_per_output"]) == pps:
                    out.setdefault(r["rep"], {})[r["peer"]] = r
            return out

        def per_rep(n, pps, f):
            vals = []
            for by in by_rep(n, pps).values():
                try:
                    v = f(by)
                except (KeyError, ZeroDivisionError, ValueError):
                    v = None
                if v is not None:
                    vals.append(v)
            return vals

        def sel(n, pps, peer, key, scale=1.0):
            return per_rep(n, pps, lambda by: float(by[peer][key]) * scale)

        def added(n, pps, peer, key):
            return per_rep(n, pps, lambda by: float(by[peer][key]) - float(by["direct"][key]))

        def vs(n, pps, key):
            return per_rep(n, pps, lambda by: float(by["service"][key]) / float(by["loop_ceiling"][key])
                           if float(by["loop_ceiling"][key]) > 0 else None)

        def nack_p99(n, pps):
            return [float(r["p99_ms"]) for r in nacks
                    if int(r["outputs"]) == n and int(r["pps_per_output"]) == pps and int(r["answered"]) > 0]

        table = []
        for n, pps in shapes:
            table.append([f"{n:,} × {pps}",
                          cell(sel(n, pps, "service", "cpu_ns_per_datagram", 1e-3), 2),
                          cell(sel(n, pps, "loop_ceiling", "cpu_ns_per_datagram", 1e-3), 2),
                          cell(sel(n, pps, "ceiling", "cpu_ns_per_datagram", 1e-3), 2),
                          cell(vs(n, pps, "cpu_ns_per_datagram"), 2),
                          cell(added(n, pps, "service", "p50_us"), 0), cell(added(n, pps, "service", "p99_us"), 0),
                          cell(added(n, pps, "service", "p999_us"), 0),
                          cell(added(n, pps, "loop_ceiling", "p99_us"), 0),
                          cell(vs(n, pps, "p99_us"), 2), cell(nack_p99(n, pps), 2),
                          cell(sel(n, pps, "service", "loss_pct"), 2),
                          cell(sel(n, pps, "loop_ceiling", "loss_pct"), 2)])
        self.table(["Outputs × datagrams/s", "service CPU µs/datagram", "loop ceiling µs/datagram",
                    "per-socket ceiling µs/datagram", "service ÷ loop ceiling", "added p50 µs", "added p99 µs",
                    "added p99.9 µs", "loop ceiling added p99 µs", "p99 service ÷ loop ceiling",
                    "NACK p99 ms", "service loss %", "loop ceiling loss %"], table)

        measured = [r for r in per_n if r["status"] == "measured"]
        if measured:
            self.p("Per N, before and after the runs: the service's relay loops and threads; its idle CPU with the N "
                   "outputs and no media (each transcoder pinged and each output kept alive every 5 s), minus its "
                   "CPU with no outputs, per output and second (schedstat of its threads over the window); its RSS "
                   "once every output's buffer holds the packets named, minus its RSS with no outputs, per output.")
            self.p()
            self.table(["Outputs", "relay loops", "threads", "idle CPU ms/s (no outputs)",
                        "idle ms per output per s", "packets per buffer", "RSS MiB (no outputs)",
                        "RSS KiB per output", "load (1 min)"],
                       [[f"{int(r['outputs']):,}", r["relay_loops"], r["service_threads"],
                         f"{fmt(float(r['idle_cpu_ms_per_s']), 2)} ({fmt(float(r['base_cpu_ms_per_s']), 2)})",
                         fmt(float(r["idle_ms_per_output_s"]), 4), r["fill_packets"],
                         fmt(int(r["rss_kb_base"]) / 1024, 1), fmt(float(r["rss_kb_per_output"]), 0), r["load1"]]
                        for r in measured])
        for r in per_n:
            if r["status"] != "measured":
                self.p(f"{int(r['outputs']):,} outputs: {r['status']} (the stand-in transcoder and its container "
                       "manager take about 23 tasks per output).")
                self.p()

        key = (1000, 50)
        if key in shapes:
            cpu = vs(*key, "cpu_ns_per_datagram")
            if cpu:
                self.summary["fleet_cpu_vs_ceiling_1000x50"] = round(statistics.median(cpu), 2)
                self.extra["fleet_cpu_vs_ceiling_1000x50_spread"] = (round(min(cpu), 2), round(max(cpu), 2))
            p99 = vs(*key, "p99_us")
            if p99:
                self.summary["fleet_p99_vs_ceiling_1000x50"] = round(statistics.median(p99), 2)
                self.extra["fleet_p99_vs_ceiling_1000x50_spread"] = (round(min(p99), 2), round(max(p99), 2))
            nk = nack_p99(*key)
            if nk:
                self.summary["nack_p99_ms_1000"] = round(statistics.median(nk), 2)
                self.extra["nack_p99_ms_1000_spread"] = (round(min(nk), 2), round(max(nk), 2))
        idle = [r for r in measured if int(r["outputs"]) == 1000] or measured[-1:]
        if idle:
            self.summary["idle_ms_per_output_s"] = round(float(idle[0]["idle_ms_per_output_s"]), 4)
            self.extra["idle_ms_per_output_s_n"] = int(idle[0]["outputs"])

    # ---- micro benchmarks

    def micro(self):
        self.p("## 3. Retransmission buffer and packet path (micro-benchmarks)")
        self.p()
        path = os.path.join(self.results, "rtp_micro.json")
        if not os.path.exists(path):
            self.p("Not measured yet.")
            self.p()
            return
        with open(path) as f:
            data = json.load(f)
        medians = [b for b in data.get("benchmarks", []) if b.get("aggregate_name") == "median"]
        if not medians:  # one repetition: no aggregates
            medians = [dict(b, run_name=b.get("run_name", b["name"])) for b in data.get("benchmarks", [])
                       if b.get("run_type") == "iteration"]
        self.p("`bench/rtp/rtp_relay_bench` (Google Benchmark, in-process, see bench/rtp/README.md), "
               f"{data['benchmarks'][0].get('repetitions', 3) if data.get('benchmarks') else 3} repetitions, medians. "
               "(Debian's Google Benchmark library says it was built for debugging; that concerns its own "
               "harness, not the code measured, which is built as the rest of the tree.)")
        self.p()
        table = []
        for b in medians:
            name = b["run_name"].replace("/iterations:1", "").replace("/real_time", "")
            extra = []
            if "allocs_per_packet" in b:
                extra.append(f"{b['allocs_per_packet']:.3f} heap allocations per relayed packet "
                             f"({b.get('relayed', 0):.0f} relayed, {b.get('entries', 0):.0f} entries stored)")
                # With and without the source check: the figure is the worse of the two.
                self.summary["allocs_per_packet"] = max(self.summary.get("allocs_per_packet", 0),
                                                        round(b["allocs_per_packet"], 3))
            if "bytes_per_packet" in b:
                extra.append(f"{b['bytes_per_packet']:.0f} bytes of buffer storage per stored "
                             f"{b.get('packet_size', 1200):.0f}-byte packet ({b['entries']:.0f} entries)")
                self.summary["bytes_per_stored_packet_ratio"] = round(b["bytes_per_packet"] / b.get("packet_size", 1200), 2)
            if "relay_cpu_ns_per_datagram" in b:
                extra.append(f"{b['relay_cpu_ns_per_datagram']:.0f} ns of the relay thread's CPU per datagram")
            if "items_per_second" in b:
                extra.append(f"{b['items_per_second']:,.0f} datagrams/s")
            if b.get("lost") not in (None, 0) and not (isinstance(b.get("lost"), float) and math.isnan(b["lost"])):
                extra.append(f"lost {b['lost']:.0f}")
            t = b.get("real_time") if name.startswith(("BM_Direct", "BM_Relay")) else b.get("cpu_time")
            table.append([f"`{name}`", f"{t:,.0f} {b.get('time_unit', 'ns')}"
                          if "bytes_per_packet" not in b and "allocs_per_packet" not in b else "–",
                          "; ".join(extra)])
        self.table(["Benchmark", "Time per iteration", "Result"], table)

    # ---- control plane

    def control(self):
        rows = read_csv(os.path.join(self.results, "control.csv"))
        self.p("## 4. NACK answering and control calls")
        self.p()
        if not rows:
            self.p("Not measured yet.")
            self.p()
            return
        by = {r["metric"]: r for r in rows}
        self.part_run("calls")
        self.p(
            "`bench/system/control-bench` drives the running service through its gRPC API (a persistent channel, "
            "30 s deadline) with one live output whose transcoder sends 300 packets/s (30 frames/s). "
            "NACK: the request names a packet received about 100 ms earlier; the time runs from just before the "
            "call to the kernel stamp of the re-sent datagram arriving at the output's address (for the 16-bit mask, "
            "of the 17th re-sent datagram). The NACK and key-frame throttles are set to 5 ms for this run so that "
            "samples can follow each other; the throttle only decides whether a request is served. "
            "`SetVideoOutputParams` is answered UNIMPLEMENTED at once: it is the floor of any call through the "
            "server frame (deadline, logging, metrics)."
        )
        self.p()
        names = [
            ("nack_to_resent_datagram", "RequestNack → re-sent datagram on the wire"),
            ("nack_mask_to_17th_resent_datagram", "RequestNack with mask 0xFFFF → 17th re-sent datagram"),
            ("rpc_request_nack", "RequestNack call"),
            ("rpc_unimplemented_floor", "SetVideoOutputParams call (floor)"),
            ("rpc_set_output_live", "SetOutputLive call"),
            ("rpc_request_key_frame", "RequestKeyFrame call (includes the transcoder's gRPC call)"),
            ("rpc_set_bitrate", "SetBitrate call (includes the transcoder's gRPC call)"),
            ("add_output_rpc", "AddOutput call"),
            ("remove_output_rpc", "RemoveOutput call"),
        ]
        floor = float(by["rpc_unimplemented_floor"]["p50_us"]) if "rpc_unimplemented_floor" in by else None
        table = []
        for key, text in names:
            if key not in by:
                continue
            r = by[key]
            table.append([text, r["n"], fmt(float(r["p50_us"]) / 1000, 3), fmt(float(r["p90_us"]) / 1000, 3),
                          fmt(float(r["p99_us"]) / 1000, 3), fmt(float(r["max_us"]) / 1000, 3),
                          fmt(ratio(float(r["p50_us"]), floor)), r["failures"]])
        self.table(["Measure", "n", "p50 ms", "p90 ms", "p99 ms", "max ms", "p50 ÷ floor p50", "failed"], table)
        blocks = read_csv(os.path.join(self.results, "nack_blocks.csv")) or []
        if "nack_to_resent_datagram" in by:
            pooled = float(by["nack_to_resent_datagram"]["p99_us"]) / 1000
            block_p99 = [float(b["p99_us"]) / 1000 for b in blocks if int(b["n"]) > 0]
            p99 = statistics.median(block_p99) if block_p99 else pooled
            self.extra["nack_p99_ms_fast_throttle"] = round(p99, 2)
            if block_p99:
                self.p(f"The single NACKs ran in {len(block_p99)} consecutive blocks of about "
                       f"{int(blocks[0]['n'])}; p99 per block (ms): "
                       + ", ".join(f"{v:.2f}" for v in block_p99)
                       + f". Median of the blocks' p99: **{p99:.2f} ms**; p99 of all samples pooled: {pooled:.2f} ms.")
                self.p()
            verdict = "met" if p99 <= 2.0 else "missed"
            self.p(f"Target p99 ≤ 2 ms on loopback: **{verdict}** (median of the blocks' p99, {p99:.2f} ms"
                   + (f"; pooled {pooled:.2f} ms, {'met' if pooled <= 2.0 else 'missed'}" if block_p99 else "") + ").")
            self.p()
        self.p("## 5. AddOutput → first relayed datagram")
        self.p()
        self.part_run("first")
        self.p(
            "The transcoder (`stub-transcoder`) sends its first RTP packet as soon as it runs. Three ways of "
            "starting it are timed to the first datagram at the receiving address (kernel stamp): the program "
            "started directly, through the container manager alone (`siptranslator-localctr run ...`), and through "
            "the service (`AddOutput`: token and event look-ups at the stand-in platform, two ports, the relay "
            "sockets, the container manager's start, then the relay's first forward). Its gap to the container "
            "manager row is what the service adds."
        )
        self.p()
        table = []
        for key, text in [("first_datagram_direct_spawn", "transcoder started directly"),
                          ("first_datagram_container_manager", "through the container manager"),
                          ("first_datagram_add_output", "AddOutput through the service")]:
            if key in by:
                r = by[key]
                table.append([text, r["n"], fmt(float(r["p50_us"]) / 1000), fmt(float(r["p90_us"]) / 1000),
                              fmt(float(r["max_us"]) / 1000), r["failures"]])
        self.table(["Start", "n", "p50 ms", "p90 ms", "max ms", "failed"], table)

        idle = read_csv(os.path.join(self.results, "idle.csv"))
        self.p("## 6. Idle cost of live outputs")
        self.p()
        if not idle:
            self.p("Not measured yet.")
            self.p()
            return
        self.part_run("idle")
        n = int(idle[1]["outputs"]) if len(idle) > 1 else 0
        self.p(
            f"{n} outputs added one after another, their transcoders sending nothing, kept alive with "
            "`SetOutputLive` every 5 s; the service pings each transcoder every `PING_TIME_SEC` (5 s). Figures of "
            "the service process from `/proc/PID/status`, `/proc/PID/fd` and `/proc/PID/stat` (CPU over the "
            f"window of {idle[0]['seconds']} s after 10 s of settling); the container managers and transcoders are "
            "its descendants and are shown apart. After removal every output is torn down (a transcoder shutdown "
            "waits 3 s, as the container handler prescribes)."
        )
        self.p()
        table = []
        for r in idle:
            state = r["state"].replace("_", " ")
            note = ""
            if r["state"] == "no_outputs":
                note = ""
            elif r["state"] == "after_removal":
                note = f"teardown of all took {r['seconds']} s"
            else:
                note = f"adding all took {r['seconds']} s"
            table.append([state, r["threads"], fmt(int(r["rss_kb"]) / 1024), r["fds"], r["cpu_pct"],
                          r["children"], fmt(int(r["children_rss_kb"]) / 1024), r["children_cpu_pct"], note])
        self.table(["State", "threads", "RSS MiB", "fds", "CPU %", "child processes", "children RSS MiB",
                    "children CPU %", ""], table)
        if len(idle) >= 2 and n > 0:
            a, b = idle[0], idle[1]
            names = read_csv(os.path.join(self.results, "idle_threads.csv")) or []
            handler = [r for r in names if r["thread_name"] == "grpcpp_sync_ser"]
            per_output_threads = ((int(handler[0]["live_outputs"]) - int(handler[0]["no_outputs"])) / n if handler
                                  else (int(b["threads"]) - int(a["threads"])) / n)
            # ms of CPU per second; older runs have only the percentage.
            ms = (lambda r: float(r["cpu_ms_per_s"])) if "cpu_ms_per_s" in a else (lambda r: float(r["cpu_pct"]) * 10)
            per_output_ms = (ms(b) - ms(a)) / n
            self.summary["idle_cpu_ms_per_output_s"] = round(per_output_ms, 3)
            self.p(
                f"Per live output: {per_output_threads:.1f} threads, "
                f"{(int(b['rss_kb']) - int(a['rss_kb'])) / n:.0f} KiB RSS, "
                f"{(int(b['fds']) - int(a['fds'])) / n:.1f} descriptors, "
                f"**{per_output_ms:.3f} ms of CPU per second** in the service "
                f"({(float(b['cpu_pct']) - float(a['cpu_pct'])) / n:.4f} % of one CPU: the ping of its transcoder "
                "and its `SetOutputLive`, each every 5 s, and the supervision timers). "
                "No thread belongs to an output: relays run on the relay loops, supervision on shared timers and the "
                "process supervisor; what grows is the gRPC server's own pool (`grpcpp_sync_ser`), which takes "
                "threads under the burst of AddOutput calls.")
            cpu = read_csv(os.path.join(self.results, "idle_thread_cpu.csv"))
            if cpu:
                # The relay loops, one row each, read as one.
                rows, relay = [], None
                for r in cpu:
                    if r["thread_name"].startswith("relay-"):
                        if relay is None:
                            relay = {"thread_name": "relay-N", "no_outputs_threads": 0, "no_outputs_ms_per_s": 0.0,
                                     "live_threads": 0, "live_ms_per_s": 0.0}
                            rows.append(relay)
                        for k in ("no_outputs_threads", "live_threads"):
                            relay[k] += int(r[k])
                        for k in ("no_outputs_ms_per_s", "live_ms_per_s"):
                            relay[k] += float(r[k])
                    else:
                        rows.append(r)
                rows.sort(key=lambda r: -float(r["live_ms_per_s"]))
                self.p()
                self.p(f"CPU of the service's threads by name over the windows above, ms per second: run time from "
                       "`/proc/PID/task/*/schedstat` of the threads alive at the window's end; what threads that "
                       "ended within the window ran is the rest of the process's total (`/proc/PID/stat`, clock-tick "
                       "resolution). `workers` make the transcoder pings, `timers` start them, `grpcpp_sync_ser` "
                       "serve `SetOutputLive`.")
                self.p()
                self.table(["Thread name", "threads, no outputs", "ms/s, no outputs", f"threads, {n} live outputs",
                            f"ms/s, {n} live outputs"],
                           [[f"`{r['thread_name']}`", r["no_outputs_threads"], fmt(float(r["no_outputs_ms_per_s"]), 2),
                             r["live_threads"], fmt(float(r["live_ms_per_s"]), 2)] for r in rows
                            if float(r["live_ms_per_s"]) >= 0.005 or float(r["no_outputs_ms_per_s"]) >= 0.005])
            if len(idle) >= 3:
                c = idle[2]
                names = read_csv(os.path.join(self.results, "idle_threads.csv")) or []
                # gRPC's own pools grow under a burst of calls and keep their threads.
                pools = {"default-executo", "event_engine", "grpc_global_tim", "resolver-execut", "timer_manager",
                         "grpcpp_sync_ser"}
                # The process supervisor, the shared timers and the worker pool start with the first output
                # and serve every later one.
                pools |= {"supervisor", "timers", "workers"}
                grown = [n for n in names if int(n["after_removal"]) > int(n["no_outputs"])]
                ours = [n for n in grown if n["thread_name"] not in pools]
                leak = ("none" if int(c["fds"]) <= int(a["fds"]) and int(c["children"]) == 0 and not ours
                        else "see the table of threads below" if ours
                        else "descriptors (see the note below)" if int(c["fds"]) > int(a["fds"]) else "child processes")
                fds = read_csv(os.path.join(self.results, "idle_fds.csv")) or []
                # The process supervisor (an epoll set and its wake-up eventfd) starts with the first
                # container and stays for the service's life: not an output's.
                shared = {"anon_inode:[eventfd]", "anon_inode:[eventpoll]"}
                grown_fds = [r for r in fds if int(r["after_removal"]) > int(r["no_outputs"])]
                if grown_fds and all(r["kind"] in shared and int(r["after_removal"]) - int(r["no_outputs"]) == 1
                                     for r in grown_fds) and not ours and int(c["children"]) == 0:
                    leak = "none"
                self.p(f"Left behind after removal: threads {c['threads']} (before: {a['threads']}), descriptors "
                       f"{c['fds']} (before: {a['fds']}), child processes {c['children']} — leaks: {leak}. RSS stays "
                       "near its peak: freed heap is kept by the allocator for reuse.")
                if grown_fds:
                    self.p("Descriptors after removal that were not there before: " +
                           ", ".join(f"`{r['kind']}` {r['no_outputs']} → {r['after_removal']}" for r in grown_fds) +
                           ". One epoll set and one eventfd are the process supervisor's, which starts with the "
                           "first container and serves every later one; the figure is the same after 5 or 50 outputs.")
                self.p()
                if names:
                    self.p("Threads by name (`/proc/PID/task/*/comm`). `grpcpp_sync_ser` (the control server's "
                           "handlers), `default-executo`, `event_engine` and the like are gRPC's own pools, which grow "
                           "under a burst of calls and may keep their threads afterwards; `supervisor` (the process "
                           "supervisor), `timers` and `workers` (the supervision timers and their pool for blocking "
                           "calls) start with the first output and serve every later one; `relay-N` are the relay "
                           "loops, one per CPU the service may use.")
                    self.p()
                    self.table(["Thread name", "no outputs", f"{n} live outputs", "after removal"],
                               [[f"`{r['thread_name']}`", r["no_outputs"], r["live_outputs"], r["after_removal"]]
                                for r in names])

    def part_run(self, *parts):
        """When these parts of control-bench were measured apart (`scripts/bench.sh control PARTS`)."""
        runs = []
        for part in parts:
            run = self.meta.get(f"part_run.{part}")
            if run and run not in runs:
                runs.append(run)
        if runs:
            self.p(f"This section alone: {'; '.join(runs)}.")
            self.p()

    # ---- removal and shutdown

    def lifecycle(self):
        removal = read_csv(os.path.join(self.results, "removal_threads.csv")) or []
        names = read_csv(os.path.join(self.results, "removal_thread_names.csv")) or []
        ports = read_csv(os.path.join(self.results, "remove_ports.csv")) or []
        sigterm = read_csv(os.path.join(self.results, "sigterm.csv")) or []
        self.p("## 6b. Removal and shutdown")
        self.p()
        if not (removal or ports or sigterm):
            self.p("Not measured yet: `scripts/bench.sh control removal,ports,sigterm`.")
            self.p()
            return
        self.part_run("removal", "ports", "sigterm")
        stub_tasks = [float(r["tasks_per_output"]) for r in sigterm if r["manager"] == "stub"]
        tasks = f"{statistics.median(stub_tasks):.0f}" if stub_tasks else "23"
        self.p(
            "The service's own cost of ending outputs, with a container manager whose \"run\" execs `sleep` and "
            "whose \"kill\" exits 0: each container is one sleeping process and nothing answers its control port, "
            "so a stop goes from the refused Shutdown call straight to the kill command, the relay's sockets and "
            f"the ports (the stand-in transcoder costs about {tasks} tasks per output and would measure itself). "
            "`PING_TIME_SEC` and `SIP_TRANSLATOR_MAX_PING_TIME_SEC` are 100000, so no output expires and none "
            "needs `SetOutputLive`. A fresh service per repetition; the port range is a block of 4 ports per "
            "output (plus 16) that was bindable for TCP and UDP when chosen and is held against the tests' and "
            "other benchmarks' blocks.")
        self.p()
        if removal:
            self.removal_threads(removal, names)
        if ports:
            self.remove_ports(ports)
        if sigterm:
            self.sigterm(sigterm)

    def removal_threads(self, removal, names):
        n = int(removal[0]["outputs"])
        callers = removal[0]["callers"]
        reps = len(removal)
        self.p(f"**Threads at {n:,} outputs and while they are removed at once.** After a warm-up output was "
               f"added and removed (the pools of the first calls and of a first teardown are there), {n:,} outputs "
               f"are added from {callers} client threads over one channel, then all removed at once from "
               f"{callers} client threads; the service's thread count (`/proc/PID/status`) is read every 2 ms "
               "from the first RemoveOutput until every container is gone and every port is back. "
               f"{reps} repetition{'s' if reps != 1 else ''}, median (spread):")
        self.p()

        def col(key, digits=0):
            return [float(r[key]) for r in removal if float(r[key]) >= 0]

        over = [int(r["remove_peak_threads"]) - int(r["idle_threads"]) for r in removal]
        self.table(["State", "threads", "over idle", "note"], [
            ["idle (warm-up output added and removed)", median_spread(col("idle_threads"), 0), "–", ""],
            [f"peak while adding {n:,}", median_spread(col("add_peak_threads"), 0),
             median_spread([int(r["add_peak_threads"]) - int(r["idle_threads"]) for r in removal], 0),
             f"adding took {median_spread(col('add_seconds'), 2)} s"],
            [f"{n:,} outputs running", median_spread(col("running_threads"), 0),
             median_spread([int(r["running_threads"]) - int(r["idle_threads"]) for r in removal], 0),
             f"{median_spread(col('containers'), 0)} containers"],
            [f"peak while all {n:,} are removed", median_spread(col("remove_peak_threads"), 0),
             median_spread(over, 0),
             f"the calls took {median_spread(col('remove_calls_seconds'), 2)} s, everything was gone "
             f"{median_spread(col('teardown_seconds'), 2)} s after the first"],
            ["1 s after the teardown", median_spread(col("after_threads"), 0),
             median_spread([int(r["after_threads"]) - int(r["idle_threads"]) for r in removal], 0), ""],
        ])
        failures = sum(int(r["add_failures"]) + int(r["remove_failures"]) for r in removal)
        # Thread names of the repetition with the median peak over idle.
        order = sorted(range(reps), key=lambda i: over[i])
        mid = removal[order[(reps - 1) // 2]]["rep"]
        rows = {}
        for r in names:
            if r["rep"] != mid:
                continue
            name = r["thread_name"]
            if name.startswith("relay-") and name[6:].isdigit():
                name = "relay-N"
            acc = rows.setdefault(name, [0, 0, 0, 0])
            for i, k in enumerate(["idle", "running", "remove_peak", "after"]):
                acc[i] += int(r[k])
        grown = {k: v[2] - v[0] for k, v in rows.items() if v[2] != v[0]}
        own = sum(d for k, d in grown.items() if k not in GRPC_POOLS)
        pools = sum(d for k, d in grown.items() if k in GRPC_POOLS)
        med_over = statistics.median(over)
        if n == REMOVAL_OUTPUTS:
            self.summary["threads_peak_over_idle_1000"] = med_over
            self.extra["threads_peak_over_idle_1000_spread"] = (min(over), max(over)) if reps > 1 else None
            self.extra["threads_peak_own_1000"] = own
        verdict = "met" if med_over <= 8 else "missed"
        grew_text = ", ".join(f"`{k}` {rows[k][0]} → {rows[k][2]}" for k in sorted(grown, key=lambda k: -abs(grown[k])))
        self.p(f"Goal: peak within 8 of the idle count: **{verdict}** (median {fmt(float(med_over), 0)}). "
               f"{failures} calls failed. At the peak of the median repetition (rep {mid}) the threads that grew "
               f"were: {grew_text or 'none'}; {pools:+d} of them in gRPC's own pools, {own:+d} of the service's "
               "own. gRPC's pools move with the load of calls, not with outputs: its default executor "
               "(`default-executo`, up to twice the cores), `event_engine`, the synchronous server's handlers "
               "(`grpcpp_sync_ser`, about one per call in flight) and `nexting_thread` grow under the burst (the "
               f"RemoveOutput calls of {callers} callers, and as many asynchronous Shutdown calls as outputs, each "
               "to a control port nobody listens on) and may keep their threads for a while afterwards. The "
               "service's own threads (`siptranslator`, the process supervisor among them, and `relay-N`, the "
               "relay loops, one per core) stay as they are: a container's stop and an output's teardown are "
               "steps on the supervisor, not threads.")
        self.p()
        self.table(["Thread name (median repetition)", "idle", f"{n:,} running", "removal peak", "after"],
                   [[f"`{k}`" + (" (one per core)" if k == "relay-N" else ""), v[0], v[1], v[2], v[3]]
                    for k, v in sorted(rows.items())])

    def remove_ports(self, ports):
        reps = sorted({r["rep"] for r in ports}, key=int)
        per = {rep: [r for r in ports if r["rep"] == rep] for rep in reps}
        n = len(per[reps[0]])

        def stats(key, p):
            out = []
            for rep in reps:
                vals = [float(r[key]) for r in per[rep] if r[key] not in ("NA", "", "-1.000")]
                if vals:
                    out.append(percentile(vals, p))
            return out

        self.p(f"**RemoveOutput → its ports back in the allocator.** One removal at a time: an output is added "
               "into an otherwise empty service, and 20 ms after its ports were counted it is removed; from the "
               "moment RemoveOutput's answer arrives, `/metrics` is read over one kept-alive HTTP connection "
               "until `siptranslator_ports_in_use` no longer counts its two ports. The time is taken at the end of "
               "that first scrape, an upper bound: the release lies after the start of the last scrape that still "
               "counted them (the resolution row). Beside it a thread probes the output's video port with a UDP "
               "bind every 50 µs: the relay holds that port, so the bind succeeds once the relay has closed its "
               "socket, which the teardown does just before it gives the ports back. The gauge is the figure "
               "(it is the allocator's own count, published under its lock); the bind probe shows how much of it "
               f"is the scrape. {len(reps)} repetition{'s' if len(reps) != 1 else ''} of {n} removals (after one "
               "not counted); cells are the median over the repetitions of each repetition's percentile, with "
               "the spread.")
        self.p()
        rows = [
            ("remove_call_ms", "RemoveOutput call (start → answer)"),
            ("ports_free_ms", "answer → both ports back (`siptranslator_ports_in_use`)"),
            ("video_bindable_ms", "answer → video port bindable (relay socket closed)"),
            ("resolution_ms", "resolution: last scrape still counting them, start → first not counting them, end"),
        ]
        table = []
        for key, text in rows:
            p50, p99, mx = stats(key, 50), stats(key, 99), stats(key, 100)
            table.append([text, median_spread(p50, 2), median_spread(p99, 2), median_spread(mx, 2)])
        self.table(["Measure", "p50 ms", "p99 ms", "max ms"], table)
        p99 = stats("ports_free_ms", 99)
        if p99:
            self.summary["remove_ports_free_p99_ms"] = round(statistics.median(p99), 2)
            self.extra["remove_ports_free_p99_ms_spread"] = (round(min(p99), 2), round(max(p99), 2)) \
                if len(p99) > 1 else None
            self.extra["remove_ports_free_p50_ms"] = round(statistics.median(stats("ports_free_ms", 50)), 2)
        self.p("What the time holds with this manager: the asynchronous stop on the process supervisor (the "
               "Shutdown call, refused at once, then `/bin/sh -c '<manager> kill <name>'` spawned and watched "
               "until it exits, the run process killed), then the relay's stop and the release. With a real "
               "container manager its kill command, and up to 3 s for a transcoder to end after an agreed "
               "Shutdown, come on top.")
        self.p()

    def sigterm(self, rows):
        n = int(rows[0]["outputs"])
        manager = rows[0]["manager"]
        exits = [float(r["exit_seconds"]) for r in rows]
        statuses = sorted({r["exit_status"] for r in rows})
        left = sum(int(r["left_after_exit"]) for r in rows)
        which = ("the stand-in transcoder (`stub-transcoder`, sending nothing) through the local container "
                 "manager" if manager == "stub" else "the sleeping manager above")
        room = rows[0]
        self.p(f"**SIGTERM with {n} outputs running → exit.** {n} outputs with {which}, added from 8 client "
               "threads; once every transcoder has started (its report file written) or every sleeper runs, the "
               "service gets SIGTERM and the time runs from just before the signal to its exit seen through a "
               "pidfd. The process tree is noted before the signal; a process of it still alive after the exit "
               f"would be an output left running. The choice of manager is made at run time: the host had room for "
               f"{int(room['task_room']):,} more tasks (least room: {room['task_limit']}) and "
               f"{int(room['mem_available_mib']):,} MiB available, against about 25 tasks and 20 MiB per output "
               "with the stand-in transcoder, taken when twice that fits.")
        self.p()
        self.table(["Repetition", "manager", "tasks per output", "adding took s", "all running after s",
                    "SIGTERM → exit s", "exit status", "processes left"],
                   [[r["rep"], r["manager"], r["tasks_per_output"], r["add_seconds"], r["ready_seconds"],
                     r["exit_seconds"], r["exit_status"], r["left_after_exit"]] for r in rows])
        self.p(f"SIGTERM → exit: median **{statistics.median(exits):.2f} s**"
               + (f" (spread {min(exits):.2f}–{max(exits):.2f})" if len(exits) > 1 else "")
               + f"; exit status {', '.join(statuses)}; {left} processes of the outputs left after the exit. "
               "The time holds every output's stop, side by side on the process supervisor ("
               + ("each transcoder's agreed Shutdown call and its end, then the kill command"
                  if manager == "stub" else "the Shutdown call, refused, then the kill command")
               + "), the relays' and ports' teardown, and the return of main.")
        self.p()
        if n == SIGTERM_OUTPUTS:
            self.summary["sigterm_exit_s_200"] = round(statistics.median(exits), 2)
            self.extra["sigterm_exit_s_200_spread"] = (round(min(exits), 2), round(max(exits), 2)) \
                if len(exits) > 1 else None
            self.extra["sigterm_manager"] = which
            self.extra["sigterm_statuses"] = ", ".join(statuses)

    # ---- soak

    def soak(self):
        self.p("## 7. Soak")
        self.p()
        series = read_csv(os.path.join(self.results, "soak_series.csv"))
        summ = read_kv(os.path.join(self.results, "soak_summary.csv"), ",")
        if not series or not summ:
            self.p("Not run yet: `scripts/bench.sh soak` (10 minutes; `scripts/bench.sh soak MINUTES`).")
            self.p()
            return
        env = read_kv(os.path.join(self.results, "soak_environment.txt"), ":")
        info = read_kv(os.path.join(self.results, "soak_info.txt"))
        outputs, pps, secs = summ["outputs"], summ["pps_per_output"], int(summ["seconds"])
        self.p(
            f"`bench/system/soak-bench`: {outputs} outputs × {pps} packets/s (1200-byte datagrams in bursts of "
            f"30 frames/s) for {secs // 60} min {secs % 60} s, through the whole service; for {summ['nack_percent']} % "
            "of the received packets (every 100th of each output) a NACK for that packet goes through the control "
            "API and the re-sent packet is waited for; every output is kept alive with `SetOutputLive` every 5 s. "
            "One sample every 10 s. Run on "
            f"{info.get('date', '?')} at commit {info.get('commit', '?')}; {env.get('before', '')} before, "
            f"{env.get('after', '')} after."
        )
        self.p()
        t = [float(r["t_s"]) for r in series]
        rss = [int(r["rss_kb"]) for r in series]
        # The buffers hold 30 s of packets (VIDEO_BUFFER_SIZE_MS); judge flatness after a minute
        # (after half the run when it is shorter than two minutes).
        settle = min(60.0, secs / 2)
        settled = [(x, y) for x, y in zip(t, rss) if x >= settle]
        slope = None
        if len(settled) >= 3:
            mx = statistics.mean(x for x, _ in settled)
            my = statistics.mean(y for _, y in settled)
            den = sum((x - mx) ** 2 for x, _ in settled)
            slope = sum((x - mx) * (y - my) for x, y in settled) / den * 60 if den else 0.0
        p99 = [float(r["delay_p99_us"]) for r in series]
        half = len(p99) // 2
        loss = float(summ["loss_pct"])
        table = [
            ["Loss", f"{summ['missing_packets']} of {int(summ['expected_packets']):,} packets ({loss:.4f} %)",
             "packets missing between each output's first and last received sequence number"],
            ["RSS", f"{int(summ['rss_kb_before_outputs']) / 1024:.0f} MiB before the outputs → "
                    f"{settled[0][1] / 1024 if settled else 0:.0f} MiB at {settle:.0f} s → {rss[-1] / 1024:.0f} MiB at the end",
             f"slope from {settle:.0f} s on: {slope:+.0f} KiB/min" if slope is not None else ""],
            ["One-way delay through the relay", f"p50 {summ['delay_p50_us']} µs, p99 {summ['delay_p99_us']} µs, "
                                                f"p99.9 {summ['delay_p999_us']} µs, max {summ['delay_max_us']} µs",
             "transcoder's send stamp → kernel stamp of the relay's send"],
            ["p99 per 10 s interval", f"median {summ['interval_p99_us_median']} µs, max {summ['interval_p99_us_max']} µs; "
                                      f"first half median {statistics.median(p99[:half]) if half else 0:.0f} µs, "
                                      f"second half {statistics.median(p99[half:]) if half else 0:.0f} µs", "stability"],
            ["NACKs", f"{summ['nacks_sent']} sent, {summ['nacks_answered']} answered on the wire, "
                      f"{summ['nacks_throttled']} refused by the 100 ms throttle, {summ['nacks_failed']} failed, "
                      f"{summ['nacks_unanswered']} unanswered",
             "a NACK is refused when another for the same output came less than 100 ms before "
             "(`REGULATIVE_NACK_INTERVAL_MS`): the triggers are 333 ms apart in packet time, but a stalled relay "
             "thread delivers them together"],
            ["NACK → re-sent datagram", f"p50 {summ['nack_p50_ms']} ms, p99 {summ['nack_p99_ms']} ms", ""],
            ["Threads at the end", summ["threads_end"], ""],
            ["Shutdown (SIGTERM with every output running)",
             f"{summ['shutdown_seconds']} s, exit status {summ['exit_status']}", ""],
        ]
        self.table(["Figure", "Result", "Note"], table)
        cpu = [float(r["cpu_pct"]) for r in series if float(r["t_s"]) >= settle]
        if cpu:
            rate = int(outputs) * int(pps)
            self.p(f"Service CPU after the buffers filled: median {statistics.median(cpu):.1f} % of one CPU for "
                   f"{rate:,} datagrams/s ({statistics.median(cpu) / 100 * 1e6 / rate:.1f} µs per datagram, "
                   "NACKs and pings included).")
            self.p()
        with open(os.path.join(self.results, "soak.dat"), "w") as f:
            f.write("# t_s rss_mib p50_us p99_us nack_p99_ms load1\n")
            for r in series:
                f.write(f"{r['t_s']} {int(r['rss_kb']) / 1024:.1f} {max(float(r['delay_p50_us']), 1)} "
                        f"{max(float(r['delay_p99_us']), 1)} {r['nack_p99_ms']} {r['load1']}\n")
        if gnuplot(
            "set terminal pngcairo size 900,700 font 'DejaVu Sans,11'\n"
            "set output 'soak.png'\nset multiplot layout 2,1\nset grid\nset xlabel 'time (s)'\n"
            "set autoscale xfix\n"
            "set title 'Service RSS'\nset ylabel 'MiB'\nset yrange [0:*]\nset key bottom right\n"
            "plot 'soak.dat' using 1:2 with lines lw 2 title 'RSS'\n"
            "set title 'One-way delay through the relay per 10 s interval'\nset ylabel 'µs (log scale)'\n"
            "set logscale y\nset yrange [*:*]\nset key top right\nset y2label 'load average'\nset y2tics\n"
            "plot 'soak.dat' using 1:3 with lines lw 2 title 'p50', '' using 1:4 with lines lw 2 title 'p99', "
            "'' using 1:6 axes x1y2 with lines dt 2 title 'load (1 min)'\n"
            "unset multiplot\n", self.results):
            self.p("![Soak: RSS and delay over time](results/soak.png)")
            self.p()

    def write(self, readme):
        self.meta = read_kv(os.path.join(self.results, "run_info.txt"))
        body_start = len(self.lines)
        self.sweep()
        self.scale()
        self.fleet()
        self.micro()
        self.control()
        self.lifecycle()
        self.soak()
        body = self.lines[body_start:]
        self.lines = self.lines[:body_start]

        m = self.meta
        self.p("# Benchmarks")
        self.p()
        self.p("Written by `scripts/bench.sh` from the files in `bench/results/`; do not edit by hand.")
        self.p()
        self.p("| Command | What it does | Time |")
        self.p("|---|---|---|")
        self.p("| `make bench` | builds, then micro-benchmarks, relay beside its peers, scaling over outputs, fleet shape, control plane, idle cost, removal and shutdown; rewrites this file | about 25 min |")
        self.p("| `scripts/bench.sh control [PARTS]` | `control-bench` alone (PARTS: a comma list of its parts, default all; `first` and `calls` together) into `bench/results/`, then rewrites this file; the other sections keep their figures | about 7 min; `removal,ports,sigterm` about 3 min |")
        self.p("| `scripts/bench.sh soak [MINUTES]` | the soak (default 10 minutes), then rewrites this file | the duration + 1 min |")
        self.p("| `scripts/bench.sh fleet` | the fleet shape alone (section 2c) into `bench/results/`, then rewrites this file; the other sections keep their figures | about 12 min |")
        self.p("| `scripts/bench.sh report` | rewrites this file from `bench/results/` without measuring | seconds |")
        self.p("| `scripts/bench.sh idle [OUTPUTS]` | the idle cost alone (section 6, default 200 outputs) into `bench/results/`, then rewrites this file | about 3 min |")
        self.p("| `scripts/bench.sh quick` | every part with short settings into a temporary folder (a smoke run); this file is not touched | about 2 min |")
        self.p()
        self.p("Benchmarks never run in `make test`. The programs (built with the tree, in `BUILD/bench/`):")
        self.p()
        self.table(["Program", "What it is", "Flags (`--name=value`)"], [
            ["`rtp/rtp_relay_bench`", "Google Benchmark micro-benchmarks of the packet codec, the buffer and the "
             "relay in-process (bench/rtp/README.md)", "Google Benchmark's"],
            ["`rtp/relay-scale`", "section 2b: the service at 1, 10, 50, 200 outputs at one total rate beside as "
             "many ceiling relays, with NACKs at 50 outputs; with `--shapes`, section 2c: N outputs at P datagrams/s "
             "each beside the loop ceiling as well, with NACKs, idle CPU, RSS and threads per N",
             "`--outputs` list, `--total-pps`, `--seconds`, `--reps`, `--packet-bytes`, `--nack-outputs`, "
             "`--nack-interval-ms`, `--shapes` (`NxP,...`), `--idle-seconds`, `--fill-packets`, "
             "`--tasks-per-output`, `--name` (file prefix), `--service`, `--out`"],
            ["`system/relay-compare`", "sections 1 and 2: the relay beside the other forwarders",
             "`--rates` list, `--seconds`, `--reps`, `--latency-rate`, `--latency-seconds`, `--latency-reps`, "
             "`--peers` list, `--packet-bytes`, `--no-sweep`, `--out`"],
            ["`system/control-bench`", "sections 4–6b: NACK, control calls, first datagram, idle cost, "
             "threads during a mass removal, RemoveOutput → ports free, SIGTERM → exit",
             "`--parts` (first,calls,idle,removal,ports,sigterm), `--first-n`, `--calls-n`, `--nack-n`, "
             "`--idle-outputs`, `--idle-seconds`, `--idle-env` (service settings `NAME=VALUE;...` for the idle "
             "part), `--removal-outputs`, `--removal-callers`, `--removal-reps`, "
             "`--ports-n`, `--ports-reps`, `--sigterm-outputs`, `--sigterm-reps`, `--sigterm-manager` "
             "(auto,stub,sleeper), `--out`"],
            ["`system/soak-bench`", "section 7: the soak", "`--outputs`, `--pps`, `--fps`, `--seconds`, "
             "`--sample-seconds`, `--nack-percent`, `--packet-bytes`, `--out`"],
            ["`../tools/stub-transcoder`", "stand-in transcoder container (TRANSCODER_CONTAINER_NAME is its path), shared with the whole-service tests: "
             "serves the transcoder control protocol and sends RTP stamped with its send time, at once and at a "
             "set rate, to the `udpsink` of TRANSCODER_ARGS", "environment: BENCH_RATE_PPS, BENCH_FPS, "
             "BENCH_PACKET_BYTES, BENCH_REPORT_DIR (passed with CONTAINER_EXTRA_FLAGS `-e,NAME=VALUE`)"],
            ["`system/udp-forwarder`", "the recvmmsg/sendmmsg ceiling: forwards datagrams in batches of 64 and does "
             "nothing else; with `--to-list`, many sockets on one epoll set (the loop ceiling)",
             "`--to`, `--to-list`, `--listen-port`, `--batch`, `--rcvbuf`"],
        ])
        self.p("The drivers also take `--build-dir` (the tree with `siptranslator`, `fake-platform` and the container "
               "manager; default: their own), `--transcoder` and `--forwarder`. Each run of the service uses the "
               "stand-in platform (`fake-platform`), the local container manager and Consul off.")
        self.p()
        self.p("## Machine and conditions")
        self.p()
        self.p(f"- Run: {m.get('date', '?')}, commit {m.get('commit', '?')}, build `{m.get('build_dir', '?')}` "
               f"({m.get('build_type', '?')}).")
        self.p(f"- CPU: {m.get('cpu', '?')}, {m.get('cpus', '?')} CPUs, {m.get('memory', '?')}; kernel {m.get('kernel', '?')}.")
        self.p(f"- Load average (1 min) before/after each part: {m.get('load', '?')}. The machine is shared with "
               "other builds, so absolute throughput and tail latency move with their load. Counter-measures: "
               "repetitions with the peers interleaved and medians; CPU time per datagram from schedstat beside the "
               "throughput (hardware instruction counters are not available in this virtual machine: "
               "`perf stat -e instructions` reports \"not supported\"); one-way delays from kernel stamps, so the "
               "measuring threads' own scheduling is left out.")
        self.p()
        s = self.summary
        e = self.extra

        def spread(key):
            v = e.get(key)
            return f" (spread {v[0]}–{v[1]})" if v else ""

        self.p("## Summary")
        self.p()
        self.p("Every figure from this run; where a figure is missing (NA) its part was not measured.")
        self.p()
        self.table(["Figure", "Value", "Definition"], [
            ["`relay_lossfree_vs_ceiling`", fmt(s.get("relay_lossfree_vs_ceiling"), 2),
             f"the highest offered rate the service relays with < {LOSS_FREE} % loss in every repetition, divided "
             "by the same for the recvmmsg/sendmmsg ceiling (section 1; max delivered rates give "
             f"{fmt(e.get('relay_vs_ceiling_max_delivered'), 2)}; goal ≥ 0.95)"],
            ["`cpu_per_packet_vs_ceiling`", fmt(s.get("cpu_per_packet_vs_ceiling"), 2),
             f"the service's CPU per delivered datagram at {CPU_RATE:,} datagrams/s divided by the ceiling's "
             f"in the same repetition, median{spread('cpu_per_packet_vs_ceiling_spread')} (section 1; "
             "goal ≤ 1.05)"],
            ["`p99_added_us_50x300`", fmt(s.get("p99_added_us_50x300"), 0),
             "50 outputs at 300 datagrams/s: the service's p99 one-way delay minus the direct path's, µs, median "
             f"over the repetitions{spread('p99_added_us_50x300_spread')} (section 2b; one stream at 2000/s alone: "
             f"{fmt(e.get('p99_added_us_one_stream'), 0)})"],
            ["`p99_vs_ceiling_200x75`", fmt(s.get("p99_vs_ceiling_200x75"), 2),
             "200 outputs at 75 datagrams/s: the service's p99 one-way delay divided by that of 200 ceiling relays "
             f"in the same repetition, median{spread('p99_vs_ceiling_200x75_spread')} (section 2b; goal ≤ 0.5)"],
            ["`allocs_per_packet`", fmt(s.get("allocs_per_packet"), 3),
             "heap allocations per relayed datagram with the retransmission buffer full, counted by an "
             "operator-new hook over the whole benchmark process, the worse of the relay with and without the "
             "source check (the relay in-process, section 3; goal 0)"],
            ["`threads_per_output`", fmt(s.get("threads_per_output"), 2),
             "service threads added per output between the smallest and the largest N of section 2b "
             "(goal ≤ 2)"],
            ["`bytes_per_stored_packet_ratio`", fmt(s.get("bytes_per_stored_packet_ratio"), 2),
             "bytes of retransmission-buffer storage per stored packet (log segments, spares included, "
             "index slots), divided by the datagram's size (1200 bytes), with a full 30 s window (section 3; goal ≤ 1.1)"],
            ["`nack_p99_ms`", fmt(s.get("nack_p99_ms"), 2),
             "99th percentile of RequestNack call start → re-sent datagram on the wire, ms, over one persistent "
             "gRPC connection with the default throttle under the 50 x 300 load, median over the repetitions "
             "(section 2b; section 4 with the throttle cut to 5 ms and no load: "
             f"{fmt(e.get('nack_p99_ms_fast_throttle'), 2)})"],
            ["`threads_peak_over_idle_1000`", fmt(s.get("threads_peak_over_idle_1000"), 0),
             f"the service's peak thread count while {REMOVAL_OUTPUTS} outputs (sleeping containers) are removed "
             "at once from 8 client threads, minus its idle count after a warm-up output, median over the "
             f"repetitions{spread('threads_peak_over_idle_1000_spread')}; of the service's own threads, not "
             f"gRPC's pools: {fmt(e.get('threads_peak_own_1000'), 0)} (section 6b; goal ≤ 8)"],
            ["`remove_ports_free_p99_ms`", fmt(s.get("remove_ports_free_p99_ms"), 2),
             "99th percentile of RemoveOutput's answer → its two ports back in the allocator "
             "(`siptranslator_ports_in_use` on /metrics, one removal at a time, sleeping containers), ms, median "
             f"over the repetitions{spread('remove_ports_free_p99_ms_spread')} (section 6b; p50: "
             f"{fmt(e.get('remove_ports_free_p50_ms'), 2)})"],
            ["`sigterm_exit_s_200`", fmt(s.get("sigterm_exit_s_200"), 2),
             f"SIGTERM with {SIGTERM_OUTPUTS} outputs running → the process's exit, s, median over the "
             f"repetitions{spread('sigterm_exit_s_200_spread')}, with {e.get('sigterm_manager', '–')}; exit "
             f"status {e.get('sigterm_statuses', '–')} (section 6b)"],
            ["`idle_cpu_ms_per_output_s`", fmt(s.get("idle_cpu_ms_per_output_s"), 3),
             "ms of the service's CPU per live output per second with no media: (CPU with the outputs − CPU "
             "without) / outputs, each output's transcoder pinged and the output kept alive every 5 s (section 6; "
             "goal ≤ 0.03)"],
            ["`fleet_cpu_vs_ceiling_1000x50`", fmt(s.get("fleet_cpu_vs_ceiling_1000x50"), 2),
             "1000 outputs × 50 datagrams/s: the service's CPU per datagram divided by the loop ceiling's (the N "
             "sockets over as many epoll processes as the service has loops) in the same repetition, median"
             f"{spread('fleet_cpu_vs_ceiling_1000x50_spread')} (section 2c; goal ≤ 1.1)"],
            ["`fleet_p99_vs_ceiling_1000x50`", fmt(s.get("fleet_p99_vs_ceiling_1000x50"), 2),
             "1000 × 50: the service's p99 one-way delay divided by the loop ceiling's, same repetition, median"
             f"{spread('fleet_p99_vs_ceiling_1000x50_spread')} (section 2c; goal ≤ 1)"],
            ["`idle_ms_per_output_s`", fmt(s.get("idle_ms_per_output_s"), 4),
             f"ms of the service's CPU per idle output per second at {e.get('idle_ms_per_output_s_n', '–')} "
             "outputs, from the fleet part's idle window (section 2c; goal ≤ 0.03)"],
            ["`nack_p99_ms_1000`", fmt(s.get("nack_p99_ms_1000"), 2),
             "99th percentile of RequestNack call start → re-sent datagram at 1000 outputs × 50 datagrams/s, "
             f"median over the repetitions{spread('nack_p99_ms_1000_spread')} (section 2c; goal ≤ 2)"],
        ])
        self.lines.extend(body)
        self.transcoder_section(readme)
        line = " ".join(f"{k}={s.get(k) if s.get(k) is not None else 'NA'}" for k in SUMMARY_KEYS)
        self.p("## Summary line")
        self.p()
        self.p(line)
        with open(readme, "w") as f:
            f.write("\n".join(self.lines) + "\n")
        return line


    def transcoder_section(self, readme):
        """The picture per codec (scripts/bench-transcoder.sh), from its own results folder."""
        path = os.path.join(os.path.dirname(os.path.abspath(readme)), "transcoder", "results", "summary.txt")
        if not os.path.exists(path):
            return
        with open(path) as f:
            line = f.read().strip()
        self.p("## Transcoder: the picture per codec")
        self.p()
        self.p("The whole system per codec beside Chromium on Xvfb captured by ffmpeg x11grab: latency behind the "
               "page read from a time stamp painted into every frame, time to the first frame, CPU per output, "
               "delivered bitrate. Tables and definitions: [transcoder/README.md](transcoder/README.md). These "
               "runs share a 2-core machine with other builds: figures taken under load are pessimistic (the load "
               "average stands beside each figure there; CPU seconds from /proc move least).")
        self.p()
        self.p(line)
        self.p()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: report.py RESULTS_DIR README_PATH")
    print(Report(sys.argv[1]).write(sys.argv[2]))


if __name__ == "__main__":
    main()
