#!/usr/bin/python3
# Root's own calls of a chain, lost by the host (OVIX_OBJECTS_HOST, objects.test code 3
# callBack(object, n): a two-way call to the caller's object inside the caller's call). Root calls
# callBack; when the host calls root's object, root sends a call of that chain back to the host and
# then, at once, its answer, as a listener that tells the host something and returns does:
#   echo/same/token   objects.echo, two-way, on the same connection, carrying the chain's token
#   echo/same/zero    the same with token 0 (a call back on the connection the host waits on)
#   echo/other/token  on another connection of root's, with the chain's token
#   subscribe/oneway  objects.test subscribe(object), one-way, same connection, the chain's token
# A call given to the waiting thread just as its wait ends should be served before it returns.
# Counts the calls never answered (or subscriptions missing from listeners()), each case on fresh
# connections; a connection that lost 16 is not read again (their slots of its bound stay taken).
import os, socket, struct, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

TRIES = int(sys.argv[1]) if len(sys.argv) > 1 else 40
d = workdir("p02"); sock = d + "/sm"
mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
host = start_ready([OBJECTS_HOST], sock, open(d + "/h.log", "w"))
E = lookup(connect(sock), "objects.echo")[2]
obj = FIRST_OBJECT


def try_once(kind):
    """One callBack with a call sent back inside it: -> True when that call was lost."""
    global obj
    obj += 1
    A.settimeout(2)
    cb = frame(KIND_TX, with_objects(b"\0" * 8 + u32(1), [(0, OBJS, obj)]), code=3, handle=H,
               fflags=OBJECTS, id=next_id())
    f = {"kind": 0}
    A.sendmsg([cb])
    while f["kind"] != KIND_TX:  # the host's call to root's object
        f, _ = recv_frame(A)
    token = 0 if kind == "echo/same/zero" else f["chain"]
    if kind == "subscribe/oneway":
        back = frame(KIND_TX, with_objects(b"\0" * 8, [(0, OBJS, obj)]), code=1, handle=H,
                     fflags=OBJECTS, flags=ONEWAY, id=next_id(), chain=token)
    else:
        back = frame(KIND_TX, u32(5), code=1, handle=E, id=next_id(), chain=token)
    conn = B if kind == "echo/other/token" else A
    conn.sendmsg([back])
    A.sendmsg([reply_frame(f["code"], u32(1), handle=f["handle"], id=f["id"])])
    want = {parse(cb)["id"]} | (set() if kind == "subscribe/oneway" else {parse(back)["id"]})
    for c in {A, conn}:
        c.settimeout(0.2)
        try:
            while want:
                want.discard(recv_frame(c)[0]["id"])
        except socket.timeout:
            pass
    return bool(want)


defects = []
for kind in ("echo/same/token", "echo/same/zero", "echo/other/token", "subscribe/oneway"):
    (A, B), H = host_connections(sock, "objects.test", 2)  # fresh ones for each case
    lost = tried = 0
    try:
        for tried in range(1, TRIES + 1):
            lost += try_once(kind)
    except socket.timeout:  # 16 lost: the connection is not read any more
        print("%-17s try %d: root's connection no longer read (16 calls lost)" % (kind, tried))
        defects.append("%s: 16 of root's calls lost, its connection never read again" % kind)
        continue
    if kind == "subscribe/oneway":
        A.sendmsg([frame(KIND_TX, b"", code=4, handle=H, id=next_id())])
        lost = TRIES - struct.unpack_from("<i", recv_frame(A)[0]["payload"], 0)[0]
    print("%-17s root's call sent back as its wait ended: %d of %d lost" % (kind, lost, TRIES),
          flush=True)
    if lost:
        defects.append("%s: %d of %d of root's calls of the chain never served" % (kind, lost, TRIES))
for line in defects:
    print("DEFECT: " + line)
print("held" if not defects else "", end="")
sys.exit(1 if defects else 0)
