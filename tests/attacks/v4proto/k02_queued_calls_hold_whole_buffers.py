#!/usr/bin/python3
# Calls that wait in a host's queue each hold a 64 KiB receive buffer, but are charged to their
# user by the bytes they carry. Root's pool host (ovix-test-pool-host, a.: a.gate1 runs one call at
# a time) and uid 65534, a plain client: one a.gate1 wait() that never returns holds gate1's turn,
# then C connections x 16 a.gate1 echo(4 bytes), sent at once and never read: every echo waits in
# the queue for gate1. Cases (C): 1000, 2500. Root then calls a.gate2 echo 20 times.
# Figures: the host's VmSize and VmRSS before and 2 s after. Each queued call is charged
# sizeof(Call) + its 4 bytes (HostClients::take) against the user's 16 MiB, while the frame's
# payload keeps the buffer FrameReader made for it (prepareForReceive(kMaxInlinePayload)).
# DEFECT when the host grows past 64 MiB of RSS or 1 GiB of address space for one user's calls.
import os, struct, sys, time
os.environ.setdefault("OVIX_BIN", "/tmp/ovix-attack-k38/bin")
os.environ.setdefault("OVIX_RUN", "/tmp/ovix-attack-k38/run")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

CASES = [1000, 2500]


def vm(pid):
    out = {}
    for line in open("/proc/%d/status" % pid):
        if line.startswith(("VmRSS", "VmSize")):
            out[line.split(":")[0]] = int(line.split()[1]) // 1024  # MiB
    return out


defects = []
for conns in CASES:
    d = workdir("k02"); sock = d + "/sm"
    mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
    host = start_ready([BIN + "/ovix-test-pool-host", "--threads", "16", "a."], sock,
                       open(d + "/a.log", "w"))
    r, w = os.pipe()

    def attacker():
        (g,), h = host_connections(sock, "a.gate1", 1)
        g.sendmsg([frame(KIND_TX, b"", code=1, handle=h, id=next_id())])  # wait(): never returns
        time.sleep(0.2)
        cs, h = host_connections(sock, "a.gate1", conns)
        sent = 0
        for c in cs:
            c.setblocking(False)
            for i in range(16):
                try:
                    c.sendmsg([frame(KIND_TX, u32(i), code=2, handle=h, id=next_id())])
                    sent += 1
                except BlockingIOError:
                    break
        os.write(w, b"%d %d\n" % (len(cs), sent))
        time.sleep(600)

    before = vm(host.pid)
    pid = as_nobody(attacker, keep=(w,))
    os.close(w)
    got, sent = map(int, os.fdopen(r).readline().split())
    time.sleep(2)
    after = vm(host.pid)
    (g2,), h2 = host_connections(sock, "a.gate2", 1)
    lat = [timed_call(g2, frame(KIND_TX, u32(i), code=2, handle=h2, id=next_id()), 3) for i in range(20)]
    worst = max(t for _, t in lat)
    grew_rss, grew_vm = after["VmRSS"] - before["VmRSS"], after["VmSize"] - before["VmSize"]
    print("%4d connections, %5d echo calls queued behind gate1: host VmSize %d -> %d MiB (%.1f KiB a "
          "call), VmRSS %d -> %d MiB; root's a.gate2 echo %s worst %.1f ms" %
          (got, sent, before["VmSize"], after["VmSize"], grew_vm * 1024.0 / max(sent, 1),
           before["VmRSS"], after["VmRSS"], ",".join(sorted({s or "none" for s, _ in lat})),
           worst * 1e3), flush=True)
    if grew_rss > 64 or grew_vm > 1024:
        defects.append("%d queued calls of uid 65534 (4-byte requests, charged by their bytes) grew "
                       "root's host by %d MiB of RSS and %d MiB of address space: each holds its "
                       "64 KiB receive buffer" % (sent, grew_rss, grew_vm))
    if any(s != "OK" for s, _ in lat) or worst > 0.5:
        defects.append("%d queued calls: root's a.gate2 echo worst %.3f s" % (sent, worst))
    reap(pid)
    stop(host); stop(mgr)
for line in defects:
    print("DEFECT: " + line)
if defects:
    sys.exit(1)
print("held")
