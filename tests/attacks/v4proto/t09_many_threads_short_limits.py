#!/usr/bin/python3
# Survey: many threads of root's client (v4client) on one version 4 connection, most with short
# limits, against a slow host of uid 65534 (--allow-uid 65534) that answers every transaction
# DELAY ms after it comes (each on its own, in any order). Per configuration: every thread's
# statuses, wrong replies, how far past its limit the worst call ran, and the worst call of the
# threads without a limit (whose reply comes DELAY ms after it is asked). A lost turn of the reader
# (b02) shows as a thread without a limit waiting far longer than DELAY, or "HUNG". (Root's
# ovix-stub --delay is no host for this: it answers one at a time, and every call given up still
# costs it DELAY, so a call without a limit waits behind all of them.)
# Usage: t09_many_threads_short_limits.py [DELAY_MS]
import heapq, os, sys, subprocess, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

DELAY = (int(sys.argv[1]) if len(sys.argv) > 1 else 50) / 1000.0
CLIENT = os.environ.get("OVIX_V4CLIENT", os.path.dirname(BIN.rstrip("/")) + "/extra/v4client")
d = workdir("t09"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))
r, w = os.pipe()


class Slow(RawHost):
    def _serve(self, c, creds):
        due, cv = [], threading.Condition()

        def sender():
            while True:
                with cv:
                    while not due or due[0][0] > time.time():
                        cv.wait(None if not due else max(0, due[0][0] - time.time()))
                    _, _, m = heapq.heappop(due)
                try:
                    c.sendmsg([m])
                except OSError:
                    return
        threading.Thread(target=sender, daemon=True).start()
        n = 0
        while True:
            try:
                f, _ = recv_frame(c)
            except OSError:
                return
            if not f:
                return
            if f["kind"] == KIND_TX and not f["flags"] & ONEWAY:
                n += 1
                with cv:
                    heapq.heappush(due, (time.time() + DELAY, n, reply_frame(
                        f["code"], f["payload"], handle=f["handle"], id=f["id"])))
                    cv.notify()


def hostile():
    h = Slow(sock, {"evil.slow": 1}, None)
    os.write(w, (" ".join(h.results.values()) + "\n").encode())
    time.sleep(600)


pid = as_nobody(hostile, keep=(w,))
os.close(w)
print("uid 65534's host registered:", os.fdopen(r).readline().strip(), flush=True)
D = int(DELAY * 1000)
configs = [
    ("16 threads, limits %d..%d ms, 300 calls each; 1 without a limit" % (D // 2, D + D // 2),
     ["0:300"] + ["%d:300" % (D // 2 + i * D // 15) for i in range(16)]),
    ("16 threads at the limit (%d ms), 300 calls each; 2 without a limit, a pause of 20 ms" % D,
     ["0:100:0:8:0", "0:100:10:8:0"] + ["%d:300" % D for _ in range(16)]),
    ("32 threads, limit 1..4 ms, 500 calls each; 1 without a limit",
     ["0:200"] + ["%d:500" % (1 + i % 4) for i in range(32)]),
]
for target in ("evil.slow",):
    for title, plans in configs:
        t = time.time()
        p = subprocess.run([CLIENT, sock, target, "--watchdog", "10000"] + plans, capture_output=True,
                           text=True, timeout=300)
        over = unlimited = wrong = 0
        st = {}
        for line in p.stdout.splitlines():
            if not line.startswith("thread"):
                continue
            lim = int(line.split()[3].rstrip(":"))
            for kv in line.split(":", 1)[1].split():
                k, v = kv.split("=")
                v = v.rstrip("ms")
                if k == "wrong":
                    wrong += int(v)
                elif k == "over" and lim:
                    over = max(over, int(v))
                elif k == "worst" and not lim:
                    unlimited = max(unlimited, int(v))
                elif k not in ("worst", "over"):
                    st[k] = st.get(k, 0) + int(v)
        hung = [l for l in p.stdout.splitlines() if l.startswith("HUNG")]
        print("%s, %s: exit %d in %.1f s; %s; wrong %d; worst past a limit %d ms; worst call without "
              "a limit %d ms%s" % (target, title, p.returncode, time.time() - t, st, wrong, over,
                                   unlimited, ("; " + hung[0]) if hung else ""), flush=True)
reap(pid)
stop(mgr)
