#!/usr/bin/python3
# Survey: a host of uid 65534 (the root manager has --allow-uid 65534) that plays with the ids of
# version 4, against root's tarvik, ovixctl (--timeout 2) and v4client (a C++ client of the library:
# 8 threads x 10 calls, limit 2 s each). One name a behaviour:
#   h.reorder   holds each reply until the next request comes (or 0.3 s), then answers the two in
#               reverse order
#   h.forged    answers with an id never sent (the id + 1000)
#   h.zero      answers with id 0
#   h.code      the right id, another code
#   h.late      answers 2.5 s late (past the limits); tarvik has none
#   h.never     never answers
#   h.flood     answers, then sends 5,000 replies with ids never sent
#   h.lateflood answers 2.5 s late, then sends that reply again 5,000 times
#   h.swap      answers each request with the id of the one before it (same handle and code): the
#               client cannot tell, since the content is the host's to choose
# The client must end every call by its limit, never crash, and take a forged reply for the end of
# the connection (DEAD_OBJECT), never for another call's reply.
# Usage: t07_hostile_host_vs_root_clients.py [NAME...]
import os, sys, subprocess, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

CLIENT = os.environ.get("OVIX_V4CLIENT", os.path.dirname(BIN.rstrip("/")) + "/extra/v4client")
NAMES = ["h.reorder", "h.forged", "h.zero", "h.code", "h.late", "h.never", "h.flood", "h.lateflood",
         "h.swap"]
chosen = sys.argv[1:] or NAMES
d = workdir("t07"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))


def rep(f, **kw):
    a = dict(code=f["code"], handle=f["handle"], id=f["id"])
    a.update(kw)
    payload = s16("h.IHostile") if f["code"] == IFACE_QUERY else f["payload"]
    return reply_frame(a["code"], payload, handle=a["handle"], id=a["id"])


class Hostile(RawHost):
    def _serve(self, c, creds):
        held = None
        while True:
            c.settimeout(0.3 if held else None)
            try:
                f, _ = recv_frame(c)
            except socket.timeout:
                c.sendmsg([rep(held)])
                held = None
                continue
            except OSError:
                return
            if not f:
                return
            if f["kind"] != KIND_TX or f["flags"] & ONEWAY:
                continue
            how = NAMES[f["handle"] - 1]
            try:
                if how == "h.reorder":
                    if held:
                        c.sendmsg([rep(f)])
                        c.sendmsg([rep(held)])
                        held = None
                    else:
                        held = f
                elif how == "h.forged":
                    c.sendmsg([rep(f, id=f["id"] + 1000)])
                elif how == "h.zero":
                    c.sendmsg([rep(f, id=0)])
                elif how == "h.code":
                    c.sendmsg([rep(f, code=f["code"] + 1)])
                elif how in ("h.late", "h.lateflood"):
                    def later(f=f, n=5000 if how == "h.lateflood" else 1):
                        time.sleep(2.5)
                        try:
                            for _ in range(n):
                                c.sendmsg([rep(f)])
                        except OSError:
                            pass
                    threading.Thread(target=later, daemon=True).start()
                elif how == "h.flood":
                    c.sendmsg([rep(f)])
                    for i in range(5000):
                        c.sendmsg([rep(f, id=f["id"] + 100000 + i)])
                elif how == "h.swap":
                    if held:
                        c.sendmsg([rep(f, id=held["id"])])
                    held = None if held else f
                    if held:
                        continue
            except OSError:
                return


r, w = os.pipe()


def hostile():
    h = Hostile(sock, {n: i + 1 for i, n in enumerate(NAMES)}, None)
    os.write(w, (" ".join(h.results.values()) + "\n").encode())
    time.sleep(600)


pid = as_nobody(hostile, keep=(w,))
os.close(w)
print("uid 65534's host registered:", os.fdopen(r).readline().strip(), flush=True)
for name in chosen:
    print("== %s" % name, flush=True)
    for tool, args in (("tarvik", ["call", name, "1", "i32", "5"]),
                       ("ovixctl", ["--timeout", "2", "call", name, "1", "i32", "5"]),
                       ("ovixctl", ["--timeout", "2", "ping", "--count", "3", name])):
        rc, out, err, took = (tarvik if tool == "tarvik" else ovixctl)(sock, *args, timeout=6)
        print("  %-7s %-22s -> %s in %.2f s; %s" % (tool, " ".join(args[-4:])[:22], rc, took,
              (err or out).decode(errors="replace").strip().replace("\n", " | ")[-90:]), flush=True)
    t = time.time()
    p = subprocess.run([CLIENT, sock, name, "--watchdog", "6000"] + ["2000:10"] * 8,
                       capture_output=True, text=True, timeout=60)
    lines = p.stdout.strip().splitlines()
    summary = {}
    worst_over, wrong, worst = 0, 0, 0
    for line in lines:
        if line.startswith("thread"):
            for kv in line.split(":", 1)[1].split():
                k, v = kv.split("=")
                if k == "wrong":
                    wrong += int(v)
                elif k == "over":
                    worst_over = max(worst_over, int(v.rstrip("ms")))
                elif k == "worst":
                    worst = max(worst, int(v.rstrip("ms")))
                else:
                    summary[k] = summary.get(k, 0) + int(v)
        else:
            summary[line] = 1
    print("  v4client 8 threads x 10 calls, limit 2 s -> exit %d in %.2f s: %s; wrong replies %d; "
          "longest call %d ms, worst past its limit %d ms" % (p.returncode, time.time() - t, summary,
                                                             wrong, worst, worst_over), flush=True)
reap(pid)
stop(mgr)
