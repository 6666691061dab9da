#!/usr/bin/python3
# Survey: uid 65534 sends version 4 transactions to root's echoing ovix-stub and never reads a reply.
#   one    one connection, as many 8-byte transactions as its socket takes (thousands)
#   many   CONNS connections (default 200), each as many 8-byte transactions as its socket takes
#   large  40 connections, 8 transactions of 1 MiB each (17 pieces; as many as the socket takes)
#   threads  16 threads of one process on one connection, each sending 8-byte transactions
# The host should read at most 16 transactions a connection ahead of their replies being taken,
# and stop a user at 16 MiB of replies untaken. Figures: transactions the host served (its --log),
# the host's and the manager's memory, descriptors and CPU, the kernel's unreclaimable slab, and
# root's own `tarvik call` latency while the attacker holds everything (20 calls).
# Usage: t04_calls_without_end.py [one|many|large|threads]... [CONNS] [HOLD_SECONDS]
import os, socket, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

args = [a for a in sys.argv[1:] if not a.isdigit()] or ["one", "many", "large", "threads"]
nums = [int(a) for a in sys.argv[1:] if a.isdigit()]
CONNS = nums[0] if nums else 200
HOLD = nums[1] if len(nums) > 1 else 5


def fill(c, payload, limit=None, id0=1):
    """Sends transactions on c without blocking until the socket is full; -> count sent."""
    c.setblocking(False)
    n = 0
    ms = None
    while limit is None or n < limit:
        ms = messages(KIND_TX, payload, code=1, handle=1, id=id0 + n)
        try:
            c.sendmsg([ms[0]])
        except BlockingIOError:
            break
        ok = True
        for m in ms[1:]:  # the rest of a large frame must follow: wait for room for it
            c.setblocking(True)
            c.settimeout(0.3)
            try:
                c.sendmsg([m])
            except OSError:
                ok = False
                break
        c.setblocking(False)
        if not ok:
            break
        n += 1
    return n


def attack(kind, say):
    if kind == "one":
        cs, h = host_connections(sock, "s.echo", 1, say)
        sent = fill(cs[0], b"\0" * 8)
    elif kind == "many":
        cs, h = host_connections(sock, "s.echo", CONNS, say)
        sent = sum(fill(c, b"\0" * 8) for c in cs)
    elif kind == "large":
        cs, h = host_connections(sock, "s.echo", 40, say)
        sent = sum(fill(c, b"\1" * MAX_PAYLOAD, limit=8) for c in cs)
    else:
        cs, h = host_connections(sock, "s.echo", 1, say)
        counts = [0] * 16
        lock = threading.Lock()

        def one(i):
            for k in range(2000):
                with lock:  # whole frames: one sendmsg each
                    try:
                        cs[0].sendmsg([frame(KIND_TX, b"\0" * 8, code=1, handle=1,
                                             id=i * 100000 + k + 1)])
                    except OSError:
                        return
                counts[i] += 1
        cs[0].setblocking(False)
        ths = [threading.Thread(target=one, args=(i,)) for i in range(16)]
        for t in ths: t.start()
        for t in ths: t.join()
        sent = sum(counts)
    say("%s: %d connections, %d transactions sent, none of their replies read" % (kind, len(cs), sent))
    time.sleep(600)


def figures(tag):
    return ("%s: host rss %d KiB fds %d cpu %d ticks; manager rss %d KiB fds %d; SUnreclaim %d KiB" %
            (tag, rss_kib(stub.pid), fd_count(stub.pid), cpu_ticks(stub.pid), rss_kib(mgr.pid),
             fd_count(mgr.pid), meminfo("SUnreclaim")))


def served():
    try:
        return sum(1 for line in open(d + "/stub.log") if line.split()[-1] == "65534")
    except OSError:
        return 0


def root_calls(n=20):
    lat, bad = [], []
    for i in range(n):
        rc, out, err, took = tarvik(sock, "call", "s.echo", "1", "i32", str(i), timeout=15)
        lat.append(took)
        if rc != 0:
            bad.append("%s %s" % (rc, err.decode(errors="replace").strip()[-60:]))
    return max(lat), sorted(lat)[len(lat) // 2], bad


for kind in args:
    d = workdir("t04"); sock = d + "/sm"
    mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
    stub, ok = start_stub(sock, "s.echo=t.IEcho", extra=("--log", d + "/stub.log"),
                          stderr=open(d + "/s.log", "w"))
    os.chmod(d + "/stub.log", 0o644)
    worst0, med0, _ = root_calls(5)
    print("== %s ==\n%s; root alone: tarvik call worst %.3f s" % (kind, figures("before"), worst0),
          flush=True)
    r, w = os.pipe()
    t0 = time.time()
    pid = as_nobody(lambda: attack(kind, lambda s: os.write(w, (s + "\n").encode())), keep=(w,))
    os.close(w)  # the child's alone: its end means EOF here
    line = os.fdopen(r).readline().strip()
    print("%s (%.1f s)" % (line, time.time() - t0), flush=True)
    time.sleep(HOLD)
    worst, med, bad = root_calls()
    print("host served %d of uid 65534's transactions; root meanwhile: tarvik call worst %.3f s, "
          "median %.3f s%s" % (served(), worst, med, (", FAILED: " + "; ".join(bad[:3])) if bad else ""))
    print(figures("holding"), flush=True)
    reap(pid)
    time.sleep(1)
    print(figures("after"), "; host alive" if stub.poll() is None else "; HOST GONE", flush=True)
    stop(stub)
    stop(mgr)
