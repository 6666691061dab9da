#!/usr/bin/python3
# A host of uid 65534 (the root manager has --allow-uid 65534) that stops reading its connection.
# Root's client (v4client, a C++ client of the library) has two threads on that one connection:
#   A  no limit: one-way calls of 64 KiB; once the socket is full its send waits (its own choice)
#   B  a limit of 300 ms: small two-way calls, started 0.5 s later
# B's call must end by its limit with TIMED_OUT. HostConnection::send takes sendMutex_ without a
# limit, so B waits behind A's send for as long as A's does: for ever.
# DEFECT when B is still in its call 5 s after it began. Usage: b01_send_lock_outlasts_call_limit.py
import os, sys, subprocess, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

CLIENT = os.environ.get("OVIX_V4CLIENT", os.path.dirname(BIN.rstrip("/")) + "/extra/v4client")
d = workdir("b01"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))
r, w = os.pipe()


class Deaf(RawHost):
    def _serve(self, c, creds):
        time.sleep(600)  # takes the connection, reads nothing


def hostile():
    h = Deaf(sock, {"evil.deaf": 1}, lambda *a: None)
    os.write(w, (" ".join(h.results.values()) + "\n").encode())
    time.sleep(600)


pid = as_nobody(hostile, keep=(w,))
os.close(w)  # the child's alone: its end means EOF here
print("uid 65534's host registered:", os.fdopen(r).readline().strip(), flush=True)
t = time.time()
p = subprocess.run([CLIENT, sock, "evil.deaf", "--watchdog", "5000", "--watch", "1",
                    "0:8:0:65536:1",   # A: one-way 64 KiB, no limit
                    "300:3:500"],      # B: 300 ms limit
                   capture_output=True, text=True, timeout=60)
out = p.stdout.strip()
print("root's v4client (exit %d, %.1f s):\n  %s" % (p.returncode, time.time() - t,
                                                   out.replace("\n", "\n  ")), flush=True)
reap(pid)
stop(mgr)
if "HUNG thread 1" in out:
    print("DEFECT: root's call with a 300 ms limit was still waiting after 5 s, behind another "
          "thread's send to a host that stopped reading (HostConnection::send locks sendMutex_ "
          "without a limit)")
    sys.exit(1)
if p.returncode != 0 or "thread 1 limit 300: TIMED_OUT=3" not in out:
    print("unexpected: the client did not report B's calls timing out")
    sys.exit(1)
print("held: B's calls ended by their limit while A's send waited")
