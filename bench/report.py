"""Turns the benchmark outputs into one table of figures, floors, peers and ratios, and a plot."""
import json
import sys


def main(inprocess_path, processes_path, out):
    with open(inprocess_path) as f:
        # The median of the repetitions, under the benchmark's own name.
        bench = {b["run_name"]: b for b in json.load(f)["benchmarks"]
                 if b.get("aggregate_name", "median") == "median"}
    with open(processes_path) as f:
        procs = json.load(f)

    def ns(name):
        return bench[name]["real_time"] if name in bench else None

    rows = []

    def row(figure, value, unit, versus, versus_value, target, passes):
        ratio = value / versus_value if value and versus_value else None
        rows.append((figure, f"{value:,.1f} {unit}" if value is not None else "n/a",
                     f"{versus}: {versus_value:,.1f} {unit}" if versus_value else versus,
                     f"{ratio:.2f}x" if ratio is not None else "", target,
                     "" if passes is None or ratio is None else ("yes" if passes(ratio) else "NO")))

    raw16, raw4k = ns("BM_RawPingPong/16/real_time"), ns("BM_RawPingPong/4096/real_time")
    to_us = lambda v: v / 1000 if v else None
    row("libovix transaction, 16 B", to_us(ns("BM_OvixTransaction/16/real_time")), "us",
        "raw ping-pong 16 B", to_us(raw16), "<= 1.3x", lambda r: r <= 1.3)
    row("libovix transaction, 4 KiB", to_us(ns("BM_OvixTransaction/4096/real_time")), "us",
        "raw ping-pong 4 KiB", to_us(raw4k), "<= 1.3x", lambda r: r <= 1.3)
    row("libovix transaction, 1 MiB", to_us(ns("BM_OvixTransaction/1048576/real_time")), "us",
        "raw round trip 1 MiB, 64 KiB messages", to_us(ns("BM_RawPingPong/1048576/real_time")),
        "<= 1.3x", lambda r: r <= 1.3)
    row("lookup, host already connected", to_us(ns("BM_OvixLookup/real_time")), "us",
        "raw ping-pong 16 B", to_us(raw16), "<= 1.3x", lambda r: r <= 1.3)
    row("a call through the generated proxy", to_us(ns("BM_CallThroughGeneratedProxy/real_time")),
        "us", "the same call written by hand", to_us(ns("BM_CallWrittenByHand/real_time")),
        "<= 1.05x", lambda r: r <= 1.05)
    batch = ns("BM_OneWayCallsToAClientsObject/real_time")
    row("a host's one-way call to a client's object", to_us(batch / 256 if batch else None), "us",
        "a client's call to the host", to_us(ns("BM_CallWrittenByHand/real_time")), "<= 1.0x",
        lambda r: r <= 1.0)
    row("a call back made inside a call", to_us(ns("BM_CallBackInsideACall/real_time")), "us",
        "two plain calls", to_us(ns("BM_TwoPlainCalls/real_time")), "<= 1.1x", lambda r: r <= 1.1)
    def rate(name):
        return bench[name].get("items_per_second") if name in bench else None
    alone = rate("BM_CallsFromThreadsOfOneClient/real_time/threads:1")
    sixteen = rate("BM_CallsFromThreadsOfOneClient/real_time/threads:16")
    if alone and sixteen:
        rows.append(("16 threads of one client calling one host", f"{sixteen:,.0f} calls/s",
                     f"one thread: {alone:,.0f} calls/s", f"{sixteen / alone:.2f}x", "(reported)",
                     ""))
    def counter(name, key):
        return bench[name].get(key) if name in bench else None
    idle = counter("BM_FastCallBesideSleepingCalls/0/real_time", "p50_us")
    busy = counter("BM_FastCallBesideSleepingCalls/4/real_time", "p50_us")
    row("a fast call while 4 calls sleep 200 ms on another object, median", busy, "us",
        "the same call, host idle", idle, "<= 2x", lambda r: r <= 2)
    row("  its 99th percentile", counter("BM_FastCallBesideSleepingCalls/4/real_time", "p99_us"),
        "us", "host idle", counter("BM_FastCallBesideSleepingCalls/0/real_time", "p99_us"),
        "(reported)", None)
    row("a fast call while 4 calls kept 200 ms (no thread) on another object, median",
        counter("BM_FastCallBesideKeptCalls/4/real_time", "p50_us"), "us",
        "the same call, host idle", idle, "<= 1.2x", lambda r: r <= 1.2)
    one_by_one = ns("BM_HundredCallsAnsweredLater/0/iterations:3/real_time")
    at_once = ns("BM_HundredCallsAnsweredLater/1/iterations:30/real_time")
    if one_by_one and at_once:
        rows.append(("100 calls answered 10 ms later, told later from one thread",
                     f"{at_once / 1e6:,.1f} ms", f"one after the other: {one_by_one / 1e6:,.0f} ms",
                     f"{one_by_one / at_once:.1f}x faster", ">= 20x",
                     "yes" if one_by_one / at_once >= 20 else "NO"))
    for kind, label, target, passes in [
            (1, "4 clients' calls sleeping 10 ms, one object at once", ">= 3.5x",
             lambda r: r >= 3.5),
            (2, "4 clients' calls working 1 ms of CPU, one object at once",
             "(reported; 1.7x idle 2 cores)", None)]:
        name = f"BM_SlowCallsOfFourClients/{kind}/{{}}/min_time:0.500/real_time/threads:4"
        pool, one = rate(name.format(0)), rate(name.format(1))
        if pool and one:
            rows.append((label + ", pool", f"{pool:,.0f} calls/s", f"one thread: {one:,.0f} calls/s",
                         f"{pool / one:.2f}x", target,
                         "" if passes is None else ("yes" if passes(pool / one) else "NO")))
    row("a -> b -> a2, hosts a and b", to_us(ns("BM_ChainAcrossTwoHosts/real_time")), "us",
        "three plain calls", to_us(ns("BM_ThreePlainCalls/real_time")), "<= 1.2x",
        lambda r: r <= 1.2)
    fds = bench.get("BM_ClientDescriptors/iterations:1/real_time")
    if fds:
        hosts = int(fds["hosts"])
        rows.append(("client descriptors, 10,000 references", f"{int(fds['descriptors'])}", "",
                     "", f"<= {hosts + 3} (hosts + 3)",
                     "yes" if fds["descriptors"] <= hosts + 3 else "NO"))

    lists = procs["list"]
    base = next(e["tarvik_list_us"] for e in lists if e["n"] == 0)
    row("tarvik list, empty registry (start-up and heading)", base, "us", "static no-op process",
        procs["noop_start_us"], "", None)
    per_service = {}
    lists = [e for e in lists if e["n"] > 0]
    for entry in lists:
        n = entry["n"]
        # What each service adds: the run's time less that of an empty listing, per service.
        per_service[n] = (entry["tarvik_list_us"] - base) / n
        row(f"tarvik list, {n:,} services, per service", per_service[n], "us",
            "raw round trip", to_us(raw16), "<= 2.5x", lambda r: r <= 2.5)
    if raw16:
        row("  the floor per service (lookup + query)", to_us(2 * raw16), "us",
            "raw round trip", to_us(raw16), "", None)
    if 1000 in per_service and 10000 in per_service:
        growth = per_service[10000] / per_service[1000]
        rows.append(("tarvik list per service, 10,000 against 1,000", f"{growth:.2f}x", "", "",
                     "<= 1.2x", "yes" if growth <= 1.2 else "NO"))

    row("tarvik call, whole process", procs["tarvik_call_us"], "us", "static no-op process",
        procs["noop_start_us"], "", None)
    if "ovixctl_call_by_name_us" in procs:
        row("ovixctl call NAME METHOD, whole process", procs["ovixctl_call_by_name_us"], "us",
            "ovixctl call NAME CODE", procs["ovixctl_call_by_code_us"], "<= 1.3x",
            lambda r: r <= 1.3)
    by_n = {e["n"]: e for e in lists}
    if 1000 in by_n and "busctl_call_us" in by_n[1000]:
        e = by_n[1000]
        row("tarvik call (busctl call / tarvik call)", e["busctl_call_us"], "us", "tarvik call",
            e["tarvik_call_us"], ">= 2x faster", lambda r: r >= 2)
        row("tarvik list, 1,000 (busctl list / tarvik list)", e["busctl_list_us"], "us",
            "tarvik list", e["paired_tarvik_list_us"], ">= 2x faster", lambda r: r >= 2)
    if 1000 in by_n:
        e = by_n[1000]
        row("ovixctl call (ovixctl call / tarvik call)", e["ovixctl_call_us"], "us", "tarvik call",
            e["tarvik_call_us"], "<= 1.2x", lambda r: r <= 1.2)
        if "busctl_call_us" in e:
            row("ovixctl call (busctl call / ovixctl call)", e["busctl_call_us"], "us",
                "ovixctl call", e["ovixctl_call_us"], "", None)
    for e in lists:
        row(f"ovixctl list, {e['n']:,} (ovixctl list / tarvik list)", e["ovixctl_list_us"], "us",
            "tarvik list", e["paired_tarvik_list_us"], "<= 1.2x", lambda r: r <= 1.2)
        if "busctl_list_us" in e:
            row(f"ovixctl list, {e['n']:,} (busctl list / ovixctl list)", e["busctl_list_us"], "us",
                "ovixctl list", e["ovixctl_list_us"], "", None)
    largest = lists[-1]
    rows.append((f"tarvik list peak RSS, {largest['n']:,} services",
                 f"{largest['tarvik_list_rss_kib'] / 1024:.2f} MiB", "", "", "< 8 MiB",
                 "yes" if largest["tarvik_list_rss_kib"] < 8 * 1024 else "NO"))
    rows.append((f"ovix-servicemanager peak RSS, {largest['n']:,} names",
                 f"{largest['manager_rss_kib'] / 1024:.2f} MiB", "", "", "< 16 MiB",
                 "yes" if largest["manager_rss_kib"] < 16 * 1024 else "NO"))
    for name, label in [("BM_ParcelWriteInt32", "Parcel writeInt32"),
                        ("BM_ParcelReadInt32", "Parcel readInt32"),
                        ("BM_ParcelWriteString16", "Parcel writeString16"),
                        ("BM_ParcelReadString16", "Parcel readString16"),
                        ("BM_ParcelPrint/4096", "Parcel::print, 4 KiB")]:
        if name in bench:
            rows.append((label, f"{bench[name]['bytes_per_second'] / 2**20:,.0f} MiB/s", "", "", "",
                         ""))
    if "BM_ParcelPrint/16" in bench:
        rows.append(("Parcel::print, 16 B", f"{bench['BM_ParcelPrint/16']['real_time']:,.0f} ns",
                     "", "", "", ""))

    header = ("figure", "value", "floor or peer", "ratio", "target", "met")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    table = "\n".join(lines)
    print(table)
    with open(f"{out}/table.md", "w") as f:
        f.write(table + "\n")

    with open(f"{out}/list.dat", "w") as f:
        f.write("# n tarvik_ms busctl_ms ovixctl_ms\n")
        for e in lists:
            busctl = e.get("busctl_list_us")
            f.write(f"{e['n']} {e.get('paired_tarvik_list_us', e['tarvik_list_us']) / 1000:.3f} "
                    f"{busctl / 1000 if busctl else 'NaN'} {e['ovixctl_list_us'] / 1000:.3f}\n")
    with open(f"{out}/list.gnuplot", "w") as f:
        f.write(f"""set terminal pngcairo size 800,500
set output '{out}/list.png'
set title 'Listing N services: whole-process time (median)'
set xlabel 'services (N)'
set ylabel 'milliseconds'
set logscale xy
set key top left
set grid
plot '{out}/list.dat' using 1:2 with linespoints title 'tarvik list', \\
     '{out}/list.dat' using 1:4 with linespoints title 'ovixctl list', \\
     '{out}/list.dat' using 1:3 with linespoints title 'busctl list'
""")


if __name__ == "__main__":
    main(*sys.argv[1:4])
