#!/usr/bin/python3
# The reader's turn handed to a thread that is not waiting: a call whose reply has come is never
# given it. Root's client (v4client, a C++ client of the library), threads on one connection:
#   R  limit 5 s: one call; it is the reader while it waits
#   C  no limit: one call, started 0.1 s later; it waits on its condition for R to hand it its reply
#   F  one-way calls of 64 KiB, limit 100 ms each, from 0.2 s: they fill the socket to the host
#   B  three threads, limit 700 ms, from 0.6 s: each one's request waits for room in the socket
# The host (uid 65534, --allow-uid 65534; a slow root host that reads late does the same) reads
# R's and C's requests, then nothing more; it answers R 0.9 s after C's request came, and C 1.5 s
# after. R takes its reply and hands the reader's turn to one waiting call: wakeOneLocked picks a
# slot of inFlight_, and a B thread, still in send(), is not on its condition; it then times out in
# send without reading. Nobody reads: C's reply lies in its socket and C waits for ever.
# DEFECT when C is still in its call 4 s after it began (its reply came 1.4 s after it began).
# Usage: b02_reader_handoff_lost_call_never_returns.py [TRIES]
import os, sys, subprocess, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

TRIES = int(sys.argv[1]) if len(sys.argv) > 1 else 3
CLIENT = os.environ.get("OVIX_V4CLIENT", os.path.dirname(BIN.rstrip("/")) + "/extra/v4client")
d = workdir("b02"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))
r, w = os.pipe()


class ReadsTwo(RawHost):
    def _serve(self, c, creds):
        got = []
        while len(got) < 2:
            f, _ = recv_frame(c)
            if not f:
                return
            got.append(f)
        t = time.time()
        for f, at in zip(got, (0.9, 1.5)):
            time.sleep(max(0, t + at - time.time()))
            c.sendmsg([reply_frame(f["code"], f["payload"], handle=f["handle"], id=f["id"])])
        time.sleep(600)  # reads nothing more


def hostile():
    h = ReadsTwo(sock, {"evil.slow": 1}, lambda *a: None)
    os.write(w, (" ".join(h.results.values()) + "\n").encode())
    time.sleep(600)


pid = as_nobody(hostile, keep=(w,))
os.close(w)  # the child's alone: its end means EOF here
print("uid 65534's host registered:", os.fdopen(r).readline().strip(), flush=True)
hung = 0
for i in range(TRIES):
    t = time.time()
    p = subprocess.run([CLIENT, sock, "evil.slow", "--watchdog", "4000", "--watch", "1",
                        "5000:1:0", "0:1:100", "100:6:200:65536:1",
                        "700:1:600", "700:1:600", "700:1:600"],
                       capture_output=True, text=True, timeout=60)
    out = p.stdout.strip()
    print("try %d, root's v4client (exit %d, %.1f s):\n  %s" %
          (i + 1, p.returncode, time.time() - t, out.replace("\n", "\n  ")), flush=True)
    hung += "HUNG thread 1" in out
reap(pid)
stop(mgr)
if hung:
    print("DEFECT: %d of %d tries: root's call without a limit never returned although its reply "
          "came 1.4 s after it began: the reader's turn went to a thread that was not waiting "
          "(HostConnection::releaseReaderLocked/wakeOneLocked), and nobody read again" % (hung, TRIES))
    sys.exit(1)
print("held: C had its reply every time")
