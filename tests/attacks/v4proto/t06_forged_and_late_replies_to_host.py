#!/usr/bin/python3
# Survey: uid 65534 answers a root host's calls to its objects (objects.test callBack, code 3: a
# two-way call to the caller's object, limit 2 s; tests/objects_host.cpp as OVIX_OBJECTS_HOST)
# with forged, replayed and late replies on version 4 connections, one case a connection. After
# each, an echo (objects.echo) on the same connection says whether the host kept it ("kept") or
# cut it off ("cut"). Then a flood: late replies replayed without end from C connections
# (default 8) for SECONDS (default 10), while root calls objects.echo; the host's CPU and root's
# latency. What docs/protocol.md says: a reply whose id is neither in flight nor given up, or whose
# handle or code differs from its call's, cuts the connection; a late one is dropped.
# Usage: t06_forged_and_late_replies_to_host.py [C] [SECONDS]
import os, socket, struct, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

nums = [int(a) for a in sys.argv[1:] if a.isdigit()]
C = nums[0] if nums else 8
SECONDS = nums[1] if len(nums) > 1 else 10
HOSTBIN = os.environ.get("OVIX_OBJECTS_HOST", os.path.dirname(BIN.rstrip("/")) + "/extra/objects-host")
d = workdir("t06"); sock = d + "/sm"
mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
r0, w0 = os.pipe()
host = track(subprocess.Popen([HOSTBIN, "--ready-fd", str(w0)], pass_fds=(w0,),
                        env=dict(os.environ, OVIX_SERVICE_MANAGER=sock), stderr=open(d + "/h.log", "w")))
os.close(w0)
assert os.read(r0, 16), "objects host did not start"


def callback_frame(obj, h):
    return frame(KIND_TX, with_objects(b"\0" * 8 + struct.pack("<i", 7), [(0, OBJS, obj)]), code=3,
                 handle=h, fflags=OBJECTS, id=next_id())


def kept(c, echo):
    """An echo on c: 'kept' when answered, 'cut' when the host closed it."""
    c.settimeout(5)
    try:
        c.sendmsg([frame(KIND_TX, b"ping", code=1, handle=echo, id=next_id())])
        while True:
            f, _ = recv_frame(c)
            if not f:
                return "cut"
            if f["kind"] == KIND_REPLY and f["payload"] == b"ping":
                return "kept"
    except OSError as e:
        return "cut (%s)" % e.__class__.__name__


def case(name, echo, h, answer):
    """Calls callBack; answer(c, call) replies to the host's call back as the case says."""
    c = host_connections(sock, "objects.test", 1)[0][0]
    c.settimeout(5)
    c.sendmsg([callback_frame(FIRST_OBJECT, h)])
    f, _ = recv_frame(c)
    assert f and f["kind"] == KIND_TX, f
    outcome = answer(c, f)
    return "%-46s -> %s%s" % (name, kept(c, echo),
                              (" (" + outcome + ")") if isinstance(outcome, str) else "")


def reply_to(f, **kw):
    a = dict(code=f["code"], handle=f["handle"], id=f["id"])
    a.update(kw)
    return reply_frame(a["code"], struct.pack("<i", 7), handle=a["handle"], id=a["id"])


def then_reply(c):
    f, _ = recv_frame(c)  # callBack's own reply
    return "callBack: %s" % (name_of(f["status"]) if f else "closed")


def late(c, f, replays=1):
    g, _ = recv_frame(c)  # callBack's own reply, once the host gave up (2 s)
    for _ in range(replays):
        c.sendmsg([reply_to(f)])
    return "callBack: %s, then %d late repl%s" % (name_of(g["status"]) if g else "closed", replays,
                                                  "y" if replays == 1 else "ies")


results = []


def attacker():
    say = lambda s: os.write(w, (s + "\n").encode())
    m = connect(sock)
    _, _, echo, fds = lookup(m, "objects.echo")
    for fd in fds:
        os.close(fd)
    h = lookup(m, "objects.test")[2]
    cases = [
        ("reply to an id never sent", lambda c, f: c.sendmsg([reply_to(f, id=f["id"] + 1000)])),
        ("reply with id 0", lambda c, f: c.sendmsg([reply_to(f, id=0)])),
        ("right id, another code", lambda c, f: c.sendmsg([reply_to(f, code=f["code"] + 1)])),
        ("right id, another handle", lambda c, f: c.sendmsg([reply_to(f, handle=f["handle"] + 1)])),
        ("right reply, then the same again", lambda c, f: (c.sendmsg([reply_to(f)]), then_reply(c),
                                                          c.sendmsg([reply_to(f)]))[1]),
        ("late reply (after the 2 s limit)", lambda c, f: late(c, f)),
        ("late reply replayed 20,000 times", lambda c, f: late(c, f, 20000)),
        ("reply of version 3 to a version 4 call", lambda c, f: c.sendmsg(
            [reply_frame(f["code"], struct.pack("<i", 7), handle=f["handle"], version=3)])),
        ("two echoes with one id in flight", None),
    ]
    for name, fn in cases:
        if fn is None:
            c = host_connections(sock, "objects.test", 1)[0][0]
            c.settimeout(5)
            c.sendmsg([frame(KIND_TX, b"aaaa", code=1, handle=echo, id=77)])
            c.sendmsg([frame(KIND_TX, b"bbbb", code=1, handle=echo, id=77)])
            got = [recv_frame(c)[0] for _ in range(2)]
            say("%-46s -> %s" % (name, ", ".join("id %d %r" % (g["id"], g["payload"]) for g in got)))
            continue
        say(case(name, echo, h, fn))
    # the flood: late replies without end from C connections
    conns = []
    while len(conns) < C:  # 4 at a time: the host waits for at most 4 of one user's call backs
        batch = []
        for i in range(min(4, C - len(conns))):
            c = host_connections(sock, "objects.test", 1)[0][0]
            c.sendmsg([callback_frame(FIRST_OBJECT, h)])
            f = recv_frame(c)[0]
            assert f["kind"] == KIND_TX, "no call back: %s" % name_of(f["status"])
            batch.append((c, f))
        time.sleep(2.2)  # every call back given up
        for c, f in batch:
            recv_frame(c)  # callBack's own reply: TIMED_OUT
        conns += batch
    say("flood: %d connections each with a call back given up" % C)
    counts = [0] * C

    def flood(i):
        c, f = conns[i]
        msg = reply_to(f)
        end = time.time() + SECONDS
        try:
            while time.time() < end:
                for _ in range(64):
                    c.sendmsg([msg])
                counts[i] += 64
        except OSError:
            pass
    ths = [threading.Thread(target=flood, args=(i,)) for i in range(C)]
    for t in ths: t.start()
    for t in ths: t.join()
    alive = sum(kept(c, echo) == "kept" for c, _ in conns)
    say("flood done: %d late replies sent; %d of %d connections kept" % (sum(counts), alive, C))
    time.sleep(600)


r, w = os.pipe()
said = os.fdopen(r)
pid = as_nobody(attacker, keep=(w,))
os.close(w)  # the child's alone: its end means EOF here
for _ in range(9):
    print(said.readline().rstrip(), flush=True)
print(said.readline().rstrip(), flush=True)
m = connect(sock)
_, _, echo, fds = lookup(m, "objects.echo")
rc = socket.socket(fileno=fds[0])
rc.settimeout(10)
c0 = cpu_ticks(host.pid)
lat = []
t_end = time.time() + SECONDS
while time.time() < t_end:
    t = time.time()
    rc.sendmsg([frame(KIND_TX, b"root", code=1, handle=echo, id=next_id())])
    f, _ = recv_frame(rc)
    lat.append(time.time() - t)
    time.sleep(0.05)
print("during the flood: root's echo x%d worst %.3f s, median %.3f s; host cpu %d ticks in %d s, "
      "rss %d KiB" % (len(lat), max(lat), sorted(lat)[len(lat) // 2], cpu_ticks(host.pid) - c0,
                      SECONDS, rss_kib(host.pid)), flush=True)
print(said.readline().rstrip(), flush=True)
reap(pid)
print("host %s" % ("up" if host.poll() is None else "GONE"))
stop(host)
stop(mgr)
