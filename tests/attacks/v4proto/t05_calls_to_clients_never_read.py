#!/usr/bin/python3
# Survey: a root host's calls to the objects of uid 65534's clients, on version 4 connections, that
# those clients never read (tests/objects_host.cpp built as OVIX_OBJECTS_HOST: objects.test code 1
# subscribe(object), 2 notify(n): a one-way call to every listener, 3 callBack(object, n): a
# two-way call to the caller's object, limit 2 s, inside the caller's call).
#   notify    uid 65534 subscribes 8 listeners on each of C connections (default 100) and reads
#             nothing; root calls notify 200 times, and a root listener of its own counts notices
#   callback  K threads of uid 65534 (default 8) each call callBack on a connection of its own,
#             never answer the host's call back, and send another callBack on the same connection
#             whenever the host calls them; root's callBack with its listener answering after 0
#             and after 0.5 s (on version 3 the attacker was cut off at each limit; on version 4 it
#             is not, and needs no new connection)
# Figures: root's latency, the host's memory, descriptors and CPU, the host still up.
# Usage: t05_calls_to_clients_never_read.py [notify|callback]... [C] [K]
import os, socket, struct, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

args = [a for a in sys.argv[1:] if not a.isdigit()] or ["notify", "callback"]
nums = [int(a) for a in sys.argv[1:] if a.isdigit()]
C = nums[0] if nums else 100
K = nums[1] if len(nums) > 1 else 8
HOSTBIN = os.environ.get("OVIX_OBJECTS_HOST", os.path.dirname(BIN.rstrip("/")) + "/extra/objects-host")


def obj_call(code, obj, n, handle):
    return frame(KIND_TX, with_objects(b"\0" * 8 + struct.pack("<i", n), [(0, OBJS, obj)]),
                 code=code, handle=handle, fflags=OBJECTS, id=next_id())


def call(c, f, on_call=None):
    """Sends f, serves the host's calls meanwhile (on_call(frame) -> reply bytes or None);
    -> (status, seconds)"""
    t = time.time()
    c.sendmsg([f])
    while True:
        g, _ = recv_frame(c)
        if not g:
            return "closed", time.time() - t
        if g["kind"] == KIND_REPLY:
            return name_of(g["status"]), time.time() - t
        if g["kind"] == KIND_TX and on_call:
            out = on_call(g)
            if out:
                c.sendmsg([out])


def figures():
    return "host rss %d KiB, fds %d, cpu %d ticks" % (rss_kib(host.pid), fd_count(host.pid),
                                                      cpu_ticks(host.pid))


def attack_notify(say):
    cs, h = host_connections(sock, "objects.test", C, say)
    for c in cs:
        for i in range(8):
            c.sendmsg([obj_call(1, FIRST_OBJECT + i, 0, h)])
    say("notify: %d connections, %d listeners subscribed, nothing read" % (len(cs), 8 * len(cs)))
    time.sleep(600)


def attack_callback(say):
    counts = {"calls": 0, "nested": 0, "closed": 0}

    def one():
        cs, h = host_connections(sock, "objects.test", 1)
        if not cs:
            return
        c, obj = cs[0], FIRST_OBJECT
        c.sendmsg([obj_call(3, obj, 1, h)])
        counts["calls"] += 1
        while True:
            try:
                f, _ = recv_frame(c)
            except OSError:
                f = None
            if not f:
                counts["closed"] += 1
                return
            if f["kind"] == KIND_TX:  # a call back: never answered; another callBack instead
                obj += 1
                c.sendmsg([obj_call(3, obj, 1, h)])
                counts["nested"] += 1
            elif f["kind"] == KIND_REPLY:  # our callBack ended (TIMED_OUT or LIMIT_EXCEEDED)
                obj += 1
                c.sendmsg([obj_call(3, obj, 1, h)])
                counts["calls"] += 1

    for _ in range(K):
        threading.Thread(target=one, daemon=True).start()
    time.sleep(1)
    say("callback: %d threads calling back without answering" % K)
    time.sleep(30)
    say("attacker: %d callBacks, %d sent inside call backs, %d connections closed" %
        (counts["calls"], counts["nested"], counts["closed"]))
    time.sleep(600)


for kind in args:
    d = workdir("t05"); sock = d + "/sm"
    mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
    r0, w0 = os.pipe()
    host = track(subprocess.Popen([HOSTBIN, "--ready-fd", str(w0)], pass_fds=(w0,),
                            env=dict(os.environ, OVIX_SERVICE_MANAGER=sock),
                            stderr=open(d + "/h.log", "w")))
    os.close(w0)
    assert os.read(r0, 16), "objects host did not start"
    m = connect(sock)
    st, hid, handle, fds = lookup(m, "objects.test")
    rc = socket.socket(fileno=fds[0])
    rc.settimeout(30)
    print("== %s ==\nbefore: %s" % (kind, figures()), flush=True)
    r, w = os.pipe()
    said = os.fdopen(r)
    pid = as_nobody(lambda: (attack_notify if kind == "notify" else attack_callback)(
        lambda s: os.write(w, (s + "\n").encode())), keep=(w,))
    os.close(w)  # the child's alone: its end means EOF here
    print(said.readline().strip(), flush=True)
    if kind == "notify":
        # root's own listener, on a connection of its own, read by a thread
        rl = host_connections(sock, "objects.test", 1)[0][0]
        got = []
        rl.sendmsg([obj_call(1, FIRST_OBJECT, 0, handle)])

        def listen():
            while True:
                try:
                    f, _ = recv_frame(rl)
                except OSError:
                    return
                if not f:
                    return
                if f["kind"] == KIND_TX and f["flags"] & ONEWAY:
                    got.append(time.time())
        threading.Thread(target=listen, daemon=True).start()
        lat, told = [], []
        for n in range(200):
            t = time.time()
            rc.sendmsg([frame(KIND_TX, struct.pack("<i", n), code=2, handle=handle, id=next_id())])
            f, _ = recv_frame(rc)
            lat.append(time.time() - t)
            if f and f["status"] == 0:
                told.append(struct.unpack_from("<i", f["payload"], 0)[0])
        time.sleep(0.5)
        print("root: 200 notify calls, worst %.3f s, median %.3f s; the host told %d to %d "
              "listeners each time; root's own listener got %d of 200" %
              (max(lat), sorted(lat)[100], min(told or [0]), max(told or [0]), len(got)), flush=True)
    else:
        for delay in (0.0, 0.5):
            lat, bad = [], []
            for i in range(20):
                st, took = call(rc, obj_call(3, FIRST_OBJECT + 100 + i, i, handle),
                                lambda g: (time.sleep(delay), reply_frame(
                                    g["code"], g["payload"][:4], handle=g["handle"], id=g["id"]))[1])
                lat.append(took)
                if st != "OK":
                    bad.append(st)
            print("root callBack, its listener answering after %.1f s: worst %.3f s, median %.3f s%s"
                  % (delay, max(lat), sorted(lat)[10], (", failed: %s" % bad[:3]) if bad else ""),
                  flush=True)
        print(said.readline().strip(), flush=True)
    print("holding: %s" % figures(), flush=True)
    reap(pid)
    time.sleep(1)
    print("after: %s; %s" % (figures(), "host up" if host.poll() is None else "HOST GONE"), flush=True)
    stop(host)
    stop(mgr)
