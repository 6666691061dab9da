#!/usr/bin/python3
# uid 65534, a plain client, against root's pool hosts a. and b. (OVIX_POOL_HOST, 16 threads):
# it sends N calls a.chain pass("b.wide") on one connection; a's thread calls b.wide wait(), which
# returns only once released, and gives up at its 5 s limit. a.chain takes one call at a time and
# lets go of its turn while its call waits for b. Root then calls a.chain pass() (answers 1 at
# once) three times. With N = 1 the object is free; with N = 2 and 3 the attacker's next call
# waits in the queue when the first lets go of the turn, and root's call lands behind it.
# Root's call should run as soon as the object is free, within tens of ms.
import os, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *


def attacker(n):
    cs, chain = host_connections(sock, "a.chain", 1)
    for i in range(n):
        cs[0].sendmsg([frame(KIND_TX, s16("b.wide"), code=1, handle=chain, id=next_id())])
    time.sleep(600)


defects, control = [], None
for n in (1, 2, 3):
    d = workdir("p03"); sock = d + "/sm"
    mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
    a = start_ready([POOL_HOST, "--threads", "16", "a."], sock, open(d + "/a.log", "w"))
    b = start_ready([POOL_HOST, "--threads", "16", "b."], sock, open(d + "/b.log", "w"))
    cs, chain = host_connections(sock, "a.chain", 1)
    pid = as_nobody(lambda: attacker(n))
    time.sleep(0.5)
    calls = [timed_call(cs[0], frame(KIND_TX, b"", code=1, handle=chain, id=next_id()), 8)
             for _ in range(3)]
    worst = max(t for _, t in calls)
    print("attacker's calls on one connection %d: root's a.chain pass() %s" %
          (n, ", ".join("%s %.3f s" % (st or "none", t) for st, t in calls)), flush=True)
    control = worst if control is None else control
    if any(st != "OK" for st, _ in calls) or worst > control + 0.1:
        defects.append("%d queued calls: root's call waited %.2f s (control %.3f s): the turn "
                       "let go while a call waits wakes no thread for the calls queued behind it"
                       % (n, worst, control))
    for p in (pid, a, b, mgr):
        reap(p) if isinstance(p, int) else stop(p)
for line in defects:
    print("DEFECT: " + line)
print("held" if not defects else "", end="")
sys.exit(1 if defects else 0)
