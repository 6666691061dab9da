#!/usr/bin/python3
# Survey: frames of the wrong version, and headers of the wrong length, from uid 65534 to root's
# echoing ovix-stub and to root's manager. Each host case runs on a fresh connection (of version 4
# when uid 65534 spoke 4 to the manager, 3 when it spoke 3), then an echo on it says whether the
# host kept it ("kept", with the echo exact or not) or cut it off ("cut"); each manager case on a
# fresh manager connection, then a list request says whether it was kept. Afterwards root's own
# call and list must work, the host and manager be up, and the manager's log say why it cut.
# Usage: t08_version_confusion.py
import os, socket, struct, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ovixwire4 as W
from ovixwire4 import *

d = workdir("t08"); sock = d + "/sm"
mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
stub, ok = start_stub(sock, "s.echo=t.IEcho", stderr=open(d + "/s.log", "w"))


def conn(version):
    W.VERSION = version
    try:
        c, h = host_connections(sock, "s.echo", 1)
        return c[0], h
    finally:
        W.VERSION = 4


def echo(c, h, version, payload=b"ping"):
    c.settimeout(3)
    try:
        for m in messages(KIND_TX, payload, code=1, handle=h, id=4242, version=version):
            c.sendmsg([m])
        while True:
            f, _ = recv_frame(c)
            if not f:
                return "cut"
            if f["kind"] == KIND_REPLY:
                return "kept, echo %s" % ("exact" if f["payload"] == payload and
                                          f["id"] == (4242 if version >= 4 else 0) else
                                          "WRONG (%d bytes, id %d)" % (len(f["payload"]), f["id"]))
    except OSError as e:
        return "cut (%s)" % e.__class__.__name__


def host_case(name, version, send, then=None):
    c, h = conn(version)
    try:
        send(c, h)
    except OSError as e:
        print("  %-58s -> refused by the kernel: %s" % (name, e))
        return
    print("  %-58s -> %s" % (name, echo(c, h, version) if then is None else then(c, h)), flush=True)


def v3_payload_case(n):
    c, h = conn(3)
    return "%d bytes: %s" % (n, echo(c, h, 3, bytes(range(1, 256)) * (n // 255) + bytes(range(1, n % 255 + 1))))


def manager_case(name, msgs, first=None):
    m = connect(sock)
    m.settimeout(3)
    try:
        if first:
            transact(m, LIST, null_s16(), version=first)
        for x in msgs:
            m.sendmsg([x])
        said = ""
        while True:
            f, _ = recv_frame(m)
            if not f:
                out = said + "cut"
                break
            if f["kind"] == KIND_GREETING:
                said = "greeting of version %d, %s, versions %s; then " % (
                    f["version"], name_of(f["status"]), f["payload"].hex())
                continue
            out = "answered: %s, id %d" % (name_of(f["status"]), f["id"])
            break
    except OSError as e:
        out = "cut (%s)" % e.__class__.__name__
    print("  %-58s -> %s" % (name, out), flush=True)


def attacker():
    print("host (root ovix-stub), connection of version 4:")
    host_case("a version 3 transaction", 4,
              lambda c, h: c.sendmsg([frame(KIND_TX, b"v3", code=1, handle=h, version=3)]))
    for n in (28, 29, 30, 31):
        host_case("a message of %d bytes, version byte 4" % n, 4,
                  lambda c, h, n=n: c.sendmsg([header(code=1, handle=h, id=1)[:n]]))
    host_case("a version 4 first piece, then a version 3 continuation", 4, lambda c, h: (
        c.sendmsg([frame(KIND_TX, b"x" * 70000, code=1, handle=h, id=9)]),
        c.sendmsg([cont(b"y" * (70000 - INLINE), version=3)])))
    host_case("a version 5 transaction", 4,
              lambda c, h: c.sendmsg([frame(KIND_TX, b"v5", code=1, handle=h, version=5)]))
    host_case("a version 4 header with garbage for its id (0xFFFFFFFF)", 4,
              lambda c, h: None, lambda c, h: (
                  c.sendmsg([frame(KIND_TX, b"g", code=1, handle=h, id=0xFFFFFFFF)]),
                  "id echoed: %d" % recv_frame(c)[0]["id"])[1])
    host_case("a release of version 4 carrying an id (never given: cut)", 4,
              lambda c, h: c.sendmsg([header(KIND_RELEASE, handle=FIRST_OBJECT, code=1, id=99)]))
    print("host, connection of version 3 (uid 65534 spoke 3 to the manager):")
    host_case("a version 4 transaction", 3,
              lambda c, h: c.sendmsg([frame(KIND_TX, b"v4", code=1, handle=h, id=5)]))
    host_case("a version 3 first piece, then a version 4 continuation", 3, lambda c, h: (
        c.sendmsg([frame(KIND_TX, b"x" * 70000, code=1, handle=h, version=3)]),
        c.sendmsg([cont(b"y" * (70000 - INLINE), version=4)])))
    print("  payloads whose first bytes land in the header's tail (version 3 reader):")
    for n in (0, 1, 2, 3, 4, 5, 65535, 65536, 65537, 65538, 65539, 65540, 131073, 131075, 1048576):
        print("    " + v3_payload_case(n), flush=True)
    print("manager:")
    manager_case("version 4 requests, then one of version 3",
                 [frame(KIND_TX, null_s16(), code=LIST, version=3)], first=4)
    manager_case("version 3 requests, then one of version 4",
                 [frame(KIND_TX, null_s16(), code=LIST, id=3)], first=3)
    for n in (28, 29, 30, 31):
        manager_case("a message of %d bytes, version byte 4" % n, [header(code=LIST, id=1)[:n]])
    manager_case("a version 3 request of 29 bytes (1 byte of payload)",
                 [header(code=LIST, size=1, version=3) + b"\xff"])
    manager_case("a version 4 request whose id is 0xFFFFFFFF",
                 [frame(KIND_TX, null_s16(), code=LIST, id=0xFFFFFFFF)])
    manager_case("a version 5 request", [frame(KIND_TX, null_s16(), code=LIST, version=5)])
    manager_case("a version 4 greeting sent to the manager", [frame(KIND_GREETING, id=1)])


t = time.time()
pid = as_nobody(attacker)
os.waitpid(pid, 0)
rc, out, err, took = tarvik(sock, "call", "s.echo", "1", "i32", "5")
rc2, out2, err2, took2 = tarvik(sock, "list")
print("root afterwards: tarvik call -> %s in %.3f s; tarvik list -> %s (%s); host %s, manager %s" %
      (rc, took, rc2, out2.decode().strip().replace("\n", " "), "up" if stub.poll() is None else "GONE",
       "up" if mgr.poll() is None else "GONE"))
stop(stub)
stop(mgr)
print("manager's log:\n  " + open(d + "/m.log").read().strip().replace("\n", "\n  "))
