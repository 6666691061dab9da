#!/usr/bin/python3
# uid 65534 against root's OVIX_OBJECTS_HOST (16 threads: 4 for one user). On 4 connections it
# calls objects.test callBack(object) and never answers the host's call to its object (limit 2 s):
# its share of the pool is taken, so its next calls wait in the queue. Then, within 1.6 s, it sends
# up to MIB two-way requests of 1 MiB to objects.echo, each with a token naming no chain, reading
# nothing, on a connection where the host waits for it (attack) or on one where it does not
# (control). A connection's unanswered calls are 16 and a user's held bytes 16 MiB: the host should
# take in about 16 MiB either way. Figures: what the socket took, the host's peak RSS growth.
import os, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

MIB = int(sys.argv[1]) if len(sys.argv) > 1 else 256


def attacker(kind, say):
    cs, h = host_connections(sock, "objects.test", 5)
    echo = lookup(connect(sock), "objects.echo")[2]
    for c in cs[1:]:
        c.sendmsg([frame(KIND_TX, with_objects(b"\0" * 8 + u32(1), [(0, OBJS, FIRST_OBJECT)]),
                         code=3, handle=h, fflags=OBJECTS, id=next_id())])
    for c in cs[1:]:
        recv_frame(c)  # the host's call to our object: never answered
    c = cs[1] if kind == "attack" else cs[0]
    c.settimeout(1.0)  # a busy machine may leave the host a while without reading
    t, n = time.time(), 0
    try:
        while n < MIB and time.time() - t < 1.6:
            send_frame(c, KIND_TX, b"\1" * MAX_PAYLOAD, code=1, handle=echo, id=next_id(),
                       chain=0x5EED0000 + n)
            n += 1
    except OSError:
        pass
    say("%d MiB taken by the socket in %.2f s" % (n, time.time() - t))
    time.sleep(600)


defects, grown = [], {}
for kind in ("control", "attack"):
    d = workdir("p04"); sock = d + "/sm"
    mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
    host = start_ready([OBJECTS_HOST], sock, open(d + "/h.log", "w"))
    base, peak = rss_kib(host.pid), 0
    r, w = os.pipe()
    pid = as_nobody(lambda: attacker(kind, lambda s: os.write(w, (s + "\n").encode())), keep=(w,))
    os.close(w)
    said = os.fdopen(r).readline().strip()
    for _ in range(8):
        peak = max(peak, rss_kib(host.pid))
        time.sleep(0.1)
    grown[kind] = (peak - base) // 1024
    print("%-7s %s; host RSS +%d MiB" % (kind, said, grown[kind]), flush=True)
    reap(pid); stop(host); stop(mgr)
if grown["attack"] > 48:
    defects.append("the host took in %d MiB of uid 65534's requests (control %d MiB): while it "
                   "waits for a reply on a connection, Flow::mayRead lifts its bound of 16, and "
                   "requests read in whole are charged to nobody" % (grown["attack"], grown["control"]))
for line in defects:
    print("DEFECT: " + line)
print("held" if not defects else "", end="")
sys.exit(1 if defects else 0)
