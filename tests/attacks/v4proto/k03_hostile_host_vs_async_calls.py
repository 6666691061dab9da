#!/usr/bin/python3
# Calls told later (sendTransactionAsync) by root's client (k03_async_client, a C++ client of the
# library) to hosts of uid 65534 (the root manager has --allow-uid 65534), one behaviour a name:
#   echo      answers each call (the control)
#   never     reads, never answers
#   twice     answers each call twice
#   handle    answers with another handle      code    with another code
#   unsent    answers with an id never sent     hangup  reads 10 calls, then hangs up
#   flood     answers the first 20, then sends 5,000 replies to ids never sent
#   late      answers 1 s late (past a 0.5 s deadline), each reply 3 times
#   chatter   never answers; sends 2,000 calls to a handle never given and never reads
#   deaf      never reads anything (requests of 60,000 bytes)
# Each completion must be told exactly once, by its deadline (+0.2 s), with the right reply; the
# start (sendTransactionAsync) must return at once (50 ms); root's get() calls to its own
# demo.counter and its listener's notices (root adds every 100 ms) must go on (0.5 s).
import os, socket, struct, subprocess, sys, threading, time
os.environ.setdefault("OVIX_BIN", "/tmp/ovix-attack-k38/bin")
os.environ.setdefault("OVIX_RUN", "/tmp/ovix-attack-k38/run")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

CLIENT = os.environ.get("OVIX_K03_CLIENT", os.path.dirname(BIN.rstrip("/")) + "/extra/k03_async_client")
# name: (calls, deadline ms, wait ms, request bytes, what is expected: status -> count, or a check)
CASES = [
    ("echo", 200, 2000, 3000, 8, {"OK": 200}),
    ("never", 200, 1000, 3000, 8, {"TIMED_OUT": 200}),
    ("never", 300, 0, 1500, 8, {"LIMIT_EXCEEDED": 44, "never": 256}),  # without deadline: by design
    ("twice", 100, 2000, 3000, 8, "once"),
    ("handle", 100, 2000, 3000, 8, {"DEAD_OBJECT": 100}),
    ("code", 100, 2000, 3000, 8, {"DEAD_OBJECT": 100}),
    ("unsent", 100, 2000, 3000, 8, {"DEAD_OBJECT": 100}),
    ("hangup", 100, 2000, 3000, 8, {"DEAD_OBJECT": 100}),
    ("flood", 100, 2000, 3000, 8, "once"),
    ("late", 100, 500, 2500, 8, {"TIMED_OUT": 100}),
    ("chatter", 100, 1000, 3000, 8, "once"),
    ("deaf", 40, 1000, 3000, 60000, "once"),
    ("deaf", 40, 0, 3000, 60000, "once"),
]
d = workdir("k03"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))
demo = start_ready([BIN + "/ovix-demo", "--no-reconnect"], sock, open(d + "/demo.log", "w"))


class Hostile(RawHost):
    def __init__(self, how):
        self.how = how
        RawHost.__init__(self, sock, {"k." + how: 1}, None)

    def _serve(self, c, creds):
        how, n, held = self.how, 0, []
        if how == "deaf":
            time.sleep(600)
        if how == "chatter":
            def chat():
                c.setblocking(True)
                for i in range(2000):
                    try:
                        c.sendmsg([frame(KIND_TX, b"\0" * 1024, code=3, handle=5, id=900000 + i)])
                    except OSError:
                        return
            threading.Thread(target=chat, daemon=True).start()
        while True:
            try:
                f, _ = recv_frame(c)
            except OSError:
                return
            if not f:
                return
            if f["kind"] != KIND_TX:
                continue
            n += 1
            rep = lambda **kw: reply_frame(kw.get("code", f["code"]), f["payload"],
                                           handle=kw.get("handle", f["handle"]), id=kw.get("id", f["id"]))
            try:
                if how == "echo" or (how == "flood" and n <= 20):
                    c.sendmsg([rep()])
                    if how == "flood" and n == 20:
                        for i in range(5000):
                            c.sendmsg([rep(id=f["id"] + 100000 + i)])
                elif how == "twice":
                    c.sendmsg([rep()])
                    c.sendmsg([rep()])
                elif how == "handle":
                    c.sendmsg([rep(handle=f["handle"] + 1)])
                elif how == "code":
                    c.sendmsg([rep(code=f["code"] + 1)])
                elif how == "unsent":
                    c.sendmsg([rep(id=f["id"] + 100000)])
                elif how == "hangup" and n == 10:
                    c.shutdown(socket.SHUT_RDWR)
                    c.close()
                    return
                elif how == "late":
                    held.append(rep())
                    if len(held) == 1:
                        def later():
                            time.sleep(1.0)
                            for r in list(held):
                                for _ in range(3):
                                    try:
                                        c.sendmsg([r])
                                    except OSError:
                                        return
                        threading.Thread(target=later, daemon=True).start()
            except OSError:
                return


r, w = os.pipe()


def hostile():
    hs = [Hostile(how) for how in sorted({c[0] for c in CASES})]
    os.write(w, (" ".join(h.how + "=" + h.results["k." + h.how] for h in hs) + "\n").encode())
    time.sleep(600)


pid = as_nobody(hostile, keep=(w,))
os.close(w)
print("uid 65534's hosts:", os.fdopen(r).readline().strip(), flush=True)
adds, stop_adds = {}, [False]
(ac,), H = host_connections(sock, "demo.counter", 1)
ac.settimeout(3)


def adder():
    while not stop_adds[0]:
        t = time.clock_gettime(time.CLOCK_MONOTONIC) * 1e3
        ac.sendmsg([frame(KIND_TX, token("ovix.demo.ICounter") + struct.pack("<i", 1), code=1,
                          handle=H, id=next_id())])
        f, _ = recv_frame(ac)
        adds[struct.unpack_from("<i", f["payload"], 0)[0]] = t
        time.sleep(0.1)


threading.Thread(target=adder, daemon=True).start()
defects = []
for how, n, deadline, wait, size, want in CASES:
    t = time.time()
    p = subprocess.run([CLIENT, sock, "k." + how, str(n), str(deadline), str(wait), str(size)],
                       capture_output=True, text=True, timeout=wait / 1000 + 20)
    took = time.time() - t
    res, delays = {}, []
    for line in p.stdout.splitlines():
        if line.startswith("notice"):
            _, total, at = line.split()
            if int(total) in adds:
                delays.append(float(at) - adds[int(total)])
        elif line.startswith("result"):
            for kv in line.split()[1:]:
                k, v = kv.split("=")
                res[k] = float(v) if "." in v else int(v)
        elif line.startswith("HUNG"):
            res["HUNG"] = line
    statuses = {k: v for k, v in res.items() if k.isupper() and k != "HUNG"}
    worst_notice = max(delays) if delays else float("inf")
    print("%-7s %3d calls, deadline %4d ms: exit %d in %.1f s; started %s, told %s, never %s, twice %s, wrong %s; "
          "slowest start %.1f ms, last told at %.0f ms, TIMED_OUT worst %.0f ms late; root's get worst "
          "%.1f ms (%s failed); %d notices, worst %.0f ms%s" %
          (how, n, deadline, p.returncode, took, res.get("started"), statuses, res.get("never"), res.get("twice"),
           res.get("wrong"), res.get("slowest_start_ms", -1), res.get("last_told_ms", -1),
           res.get("timeout_late_worst_ms", -1), res.get("get_worst_ms", -1), res.get("get_fails"),
           len(delays), worst_notice, ("; " + res["HUNG"]) if "HUNG" in res else ""), flush=True)
    tag = "%s (%d calls, deadline %d ms)" % (how, n, deadline)
    if "HUNG" in res:
        defects.append("%s: sendTransactionAsync blocked root's starting thread: %d of %d calls "
                       "started in %.1f s, the slowest start %.0f ms, and %s" %
                       (tag, res.get("started", -1), n, wait / 1000, res.get("slowest_start_ms", -1),
                        res["HUNG"][5:]))
    elif p.returncode != 0:
        defects.append("%s: root's client exited %d" % (tag, p.returncode))
    if res.get("twice", 0) or res.get("wrong", 0):
        defects.append("%s: %s completions told twice, %s with another call's reply" %
                       (tag, res.get("twice"), res.get("wrong")))
    if isinstance(want, dict):
        got = dict(statuses)
        if res.get("never"):
            got["never"] = res["never"]
        if got != want:
            defects.append("%s: told %s, expected %s" % (tag, got, want))
    elif res.get("never", 0) and deadline:
        defects.append("%s: %d completions never told, past the deadline" % (tag, res["never"]))
    if res.get("timeout_late_worst_ms", 0) > 200:
        defects.append("%s: TIMED_OUT told %.0f ms past the deadline" % (tag, res["timeout_late_worst_ms"]))
    if res.get("slowest_start_ms", 0) > 50 and "HUNG" not in res:
        defects.append("%s: sendTransactionAsync took %.0f ms to return" % (tag, res["slowest_start_ms"]))
    if res.get("get_fails", 1) or res.get("get_worst_ms", 1e9) > 500 or worst_notice > 500:
        defects.append("%s: root's own calls: get worst %.0f ms, %s failed; notices worst %.0f ms" %
                       (tag, res.get("get_worst_ms", -1), res.get("get_fails"), worst_notice))
stop_adds[0] = True
time.sleep(0.2)
reap(pid)
stop(demo); stop(mgr)
for line in defects:
    print("DEFECT: " + line)
if defects:
    sys.exit(1)
print("held")
