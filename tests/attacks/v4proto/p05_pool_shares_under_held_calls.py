#!/usr/bin/python3
# Calls that never return against root's pool host a. (OVIX_POOL_HOST, 16 threads: 4 for one
# user, 12 for all users but root). Each case on a fresh host; the attackers hold what they sent
# while root calls a.gate2 echo 20 times, then a.wide echo (a.wide takes calls at once), then asks
# a.wide most(): the most calls it ran at once, all the attackers' wait() calls.
#   held      uid 65534: 1 connection, 16 a.wide wait()
#   conns     uid 65534: 40 connections x 16 a.wide wait()
#   users     uids 65531-65534: 10 connections each x 16 a.wide wait()
#   oneway    uid 65534: 40 connections x 16 one-way a.order gatedNote() and a.wide wait()
#   unread    uid 65534: 100 connections x 16 a.gate3 echo, replies never read, and 16 a.wide wait()
# Root's echo should stay within 50 ms of the control run, a.wide never run more than the shares.
import os, struct, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

CASES = {  # name: (uids, connections each, [(object, code, flags)] sent 16 times a connection)
    "control": ((), 0, []),
    "held": ((65534,), 1, [("a.wide", 1, 0)]),
    "conns": ((65534,), 40, [("a.wide", 1, 0)]),
    "users": ((65531, 65532, 65533, 65534), 10, [("a.wide", 1, 0)]),
    "oneway": ((65534,), 40, [("a.order", 3, ONEWAY), ("a.wide", 1, 0)]),
    "unread": ((65534,), 100, [("a.gate3", 2, 0), ("a.wide", 1, 0)]),
}


def attacker(conns, plan):
    for obj, code, flags in plan:
        cs, h = host_connections(sock, obj, conns)
        for c in cs:
            c.setblocking(False)
            for i in range(16):
                try:
                    c.sendmsg([frame(KIND_TX, u32(i), code=code, handle=h, flags=flags,
                                     id=next_id())])
                except BlockingIOError:
                    break
    time.sleep(600)


defects, control = [], None
for name, (uids, conns, plan) in CASES.items():
    d = workdir("p05"); sock = d + "/sm"
    mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
    host = start_ready([POOL_HOST, "--threads", "16", "a."], sock, open(d + "/a.log", "w"))
    pids = [as_nobody(lambda: attacker(conns, plan), uid=u) for u in uids]
    time.sleep(1.5 if uids else 0)
    (g,), gate2 = host_connections(sock, "a.gate2", 1)
    (w,), wide = host_connections(sock, "a.wide", 1)
    lat = [timed_call(g, frame(KIND_TX, u32(i), code=2, handle=gate2, id=next_id()), 3)
           for i in range(20)]
    st_wide, t_wide = timed_call(w, frame(KIND_TX, u32(1), code=2, handle=wide, id=next_id()), 3)
    w.sendmsg([frame(KIND_TX, b"", code=3, handle=wide, id=next_id())])
    most = struct.unpack_from("<i", recv_frame(w)[0]["payload"], 0)[0]
    worst, med = max(t for _, t in lat), sorted(t for _, t in lat)[10]
    control = worst if control is None else control
    print("%-7s root's a.gate2 echo worst %.1f ms median %.1f ms; a.wide echo %s %.1f ms; a.wide "
          "ran %d at most; host threads %d" % (name, worst * 1e3, med * 1e3, st_wide, t_wide * 1e3,
                                               most, threads(host.pid)), flush=True)
    share = min(16 * 3 // 4, 4 * len(uids))
    if any(st != "OK" for st, _ in lat) or st_wide != "OK" or worst > control + 0.05:
        defects.append("%s: root's calls kept waiting (worst %.3f s, control %.3f s)" %
                       (name, max(worst, t_wide), control))
    if uids and most > share:
        defects.append("%s: a.wide ran %d of the attackers' calls at once, past their share of %d"
                       % (name, most, share))
    for p in pids:
        reap(p)
    stop(host); stop(mgr)
for line in defects:
    print("DEFECT: " + line)
print("held" if not defects else "", end="")
sys.exit(1 if defects else 0)
