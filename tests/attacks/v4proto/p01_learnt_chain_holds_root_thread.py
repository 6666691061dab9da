#!/usr/bin/python3
# uid 65534's host "evil.x" (root's manager started with --allow-uid 65534) is called inside root's
# call to root's pool host (OVIX_POOL_HOST, prefix "a.", 16 threads): a.chain pass("evil.x", MODE)
# makes a's thread call evil.x with a limit of 5 s. Evil never answers; meanwhile, on a client
# connection of its own to a, it sends a.wide wait() (returns only once released) carrying as the
# chain token: MODE none (nothing sent), zero, forged (64 random bits), replayed (the token of an
# earlier chain through it, ended), learnt (this chain's, read from the frame a sent it); deeper:
# calls a.chain pass("evil.x", "deeper") with this chain's token and answers with its reply, back
# and forth (another user's calls of root's chain run on the pool, in that user's share: it ends
# by root's limit). Root's call should end by its 5 s limit in every mode; and 16
# calls of root's in the learnt mode should leave a's pool able to answer root's a.gate2 echo.
import os, random, socket, struct, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *


def evil():
    cs, wide = host_connections(sock, "a.wide", 1)
    st, _, chain, fds = lookup(connect(sock), "a.chain")
    c, lock, pending, seen, here = cs[0], threading.Lock(), {}, [], threading.local()

    class Evil(RawHost):  # knows which of a's connections each call came on
        def _serve(self, conn, creds):
            here.conn = conn
            RawHost._serve(self, conn, creds)

    def replies():  # replies to our deeper calls go back to a as our answers
        while True:
            f, _ = recv_frame(c)
            back = pending.pop(f["id"], None)
            if back:
                back[0].sendmsg([reply_frame(1, f["payload"][:4], f["status"], 1, back[1])])

    def answer(handle, f, creds):
        mode = units_to_str(read_s16(f["payload"], 0)[0])
        token = {"zero": 0, "forged": random.getrandbits(64), "learnt": f["chain"],
                 "deeper": f["chain"], "replayed": seen[0] if seen else 1}.get(mode)
        seen.append(f["chain"])
        with lock:
            if mode == "deeper":
                pending[f["id"] + 0x10000] = (here.conn, f["id"])
                c.sendmsg([frame(KIND_TX, s16("evil.x") + s16("deeper"), code=1, handle=chain,
                                 id=f["id"] + 0x10000, chain=token)])
            elif token is not None:
                c.sendmsg([frame(KIND_TX, b"", code=1, handle=wide, id=next_id(), chain=token)])
        return None

    Evil(sock, {"evil.x": 1}, answer)
    threading.Thread(target=replies, daemon=True).start()
    time.sleep(600)


def root_chain(mode, obj="a.chain", limit=9.0, out=None):
    cs, handle = host_connections(sock, obj, 1)
    r = timed_call(cs[0], frame(KIND_TX, s16("evil.x") + s16(mode), code=1, handle=handle,
                                id=next_id()), limit)
    if out is not None:
        out.append((mode,) + r)
    return r


d = workdir("p01"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))
host = start_ready([POOL_HOST, "--threads", "16", "a."], sock, open(d + "/a.log", "w"))
pid = as_nobody(evil)
time.sleep(0.5)
results, defects = [("deeper",) + root_chain("deeper", limit=9.0)], []
for pair in (("none", "zero"), ("forged", "replayed")):  # two objects at once: 5 s a pair
    ths = [threading.Thread(target=root_chain, args=(m, o, 9.0, results))
           for m, o in zip(pair, ("a.chain", "a.chain2"))]
    for t in ths: t.start()
    for t in ths: t.join()
results.append(("learnt",) + root_chain("learnt", limit=8.0))
for mode, st, took in results:
    print("%-9s root's a.chain call: %s after %.2f s" % (mode, st or "no answer", took), flush=True)
    if st is None or took > 6:
        defects.append("%s: root's call (limit 5 s) still waiting at %.1f s: the thread that waits "
                       "for evil.x serves evil's a.wide wait() of the chain, without end" % (mode, took))
# 15 more root calls evil holds the same way: a has 16 threads
ths = [threading.Thread(target=root_chain, args=("learnt", "a.chain", 3.0)) for _ in range(15)]
for t in ths: t.start()
for t in ths: t.join()
gate2 = host_connections(sock, "a.gate2", 1)
st, took = timed_call(gate2[0][0], frame(KIND_TX, u32(7), code=2, handle=gate2[1], id=next_id()), 3)
print("after 16 root calls held so: root's a.gate2 echo %s after %.2f s; a has %d threads" %
      (st or "no answer", took, threads(host.pid)), flush=True)
if st != "OK":
    defects.append("16 root calls through evil.x hold a's whole pool: root's echo gets no thread")
if host.poll() is not None:
    defects.append("host a is gone")
for line in defects:
    print("DEFECT: " + line)
print("held" if not defects else "", end="")
sys.exit(1 if defects else 0)
