#!/usr/bin/python3
# The object thread's quarter second is per reply again, not per turn: a host of uid 65534 that
# takes what it is sent a little at a time holds root's object thread, and every notice root's own
# host sends root meanwhile, for seconds a turn.
# Root's client (v4listen, a C++ client of the library) hands one listener object to root's
# objects-host (subscribe; tests/objects_host.cpp as OVIX_OBJECTS_HOST) and to the host of uid 65534
# (--allow-uid 65534), then only serves it on the library's object thread. The listener answers
# any call but a notice with 192 KiB (a listener that reports its state). The host of uid 65534
# calls it 64 times at once, then drains what it was sent every 0.2 s, calling again as answers
# come. Each answer waits for room up to kObjectThreadSendLimitMs (250 ms), a fresh limit for every
# answer (sendLimit() in host_connection.cpp), so no answer ever fails and a turn of 64 calls takes
# seconds; docs/reliability.md says "a quarter second for all of one turn of the object thread"
# (commit 026f29e; b08 of an earlier pass). Meanwhile root calls notify(n) on its own host every
# 0.25 s for SECONDS (default 10), while the host of uid 65534 drips, and each notice waits for
# the object thread; root's listener serves on for 10 s more.
# DEFECT when a notice reaches root's listener more than 1.5 s after root asked for it.
# Usage: b04_dripping_host_holds_object_thread.py [SECONDS]
import os, socket, struct, sys, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10
EXTRA = os.path.dirname(BIN.rstrip("/")) + "/extra"
HOSTBIN = os.environ.get("OVIX_OBJECTS_HOST", EXTRA + "/objects-host")
LISTEN = os.environ.get("OVIX_V4LISTEN", EXTRA + "/v4listen")
d = workdir("b04"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))
r0, w0 = os.pipe()
host = track(subprocess.Popen([HOSTBIN, "--ready-fd", str(w0)], pass_fds=(w0,),
                        env=dict(os.environ, OVIX_SERVICE_MANAGER=sock), stderr=open(d + "/h.log", "w")))
os.close(w0)
assert os.read(r0, 16), "objects host did not start"
r, w = os.pipe()


class Drip(RawHost):
    def _serve(self, c, creds):
        f, _ = recv_frame(c)
        p = f["payload"]
        (count,) = struct.unpack_from("<I", p, len(p) - 4)
        (off,) = struct.unpack_from("<I", p, len(p) - 4 - 4 * count)
        kind, obj = struct.unpack_from("<II", p, off)
        c.sendmsg([reply_frame(f["code"], struct.pack("<i", 1), handle=f["handle"], id=f["id"])])
        calls = pieces = 0

        def call(n):
            nonlocal calls
            for _ in range(n):
                calls += 1
                c.sendmsg([frame(KIND_TX, b"", code=9, handle=obj, id=calls)])
        call(64)
        c.setblocking(False)
        end = time.time() + SECONDS
        while time.time() < end:
            time.sleep(0.2)
            got = 0
            try:
                while True:
                    if not c.recv(70000):
                        break
                    got += 1
            except BlockingIOError:
                pass
            except OSError:
                break
            pieces += got
            c.setblocking(True)
            call(got // 3)
            c.setblocking(False)
        os.write(w, ("the host of uid 65534 made %d calls and took %d messages\n" % (calls, pieces)).encode())


def hostile():
    h = Drip(sock, {"evil.drip": 1}, lambda *a: None)
    os.write(w, (" ".join(h.results.values()) + "\n").encode())
    time.sleep(SECONDS + 30)


pid = as_nobody(hostile, keep=(w,))
os.close(w)
said = os.fdopen(r)
print("uid 65534's host registered:", said.readline().strip(), flush=True)
lis = track(subprocess.Popen([LISTEN, sock, "objects.test", "evil.drip", str(int(SECONDS + 10)), "196608"],
                       stdout=subprocess.PIPE, text=True))
print("root's v4listen:", lis.stdout.readline().strip(), flush=True)
notices = {}


def collect():
    for line in lis.stdout:
        if line.startswith("notice"):
            _, n, t = line.split()
            notices[int(n)] = float(t)
threading.Thread(target=collect, daemon=True).start()
m = connect(sock)
_, _, th, fds = lookup(m, "objects.test")
rc = socket.socket(fileno=fds[0])
rc.settimeout(10)
asked = {}
n = 0
end = time.time() + SECONDS
while time.time() < end:
    asked[n] = time.time()
    rc.sendmsg([frame(KIND_TX, struct.pack("<i", n), code=2, handle=th, id=next_id())])
    recv_frame(rc)
    n += 1
    time.sleep(0.25)
lis.wait()
time.sleep(0.2)
print(said.readline().strip())
delays = sorted((notices[k] - asked[k]) if k in notices else float("inf") for k in asked)
lost = sum(1 for x in delays if x == float("inf"))
reap(pid)
stop(host)
stop(mgr)
print("root asked for %d notices; its listener got %d; delay median %.3f s, worst %.3f s" %
      (len(asked), len(asked) - lost, delays[len(delays) // 2], max(x for x in delays if x != float("inf")) if lost < len(delays) else -1))
if lost or delays[-1] > 1.5:
    print("DEFECT: notices from root's own host reached root's listener up to %.1f s late (%d never "
          "came) while uid 65534's host drained root's answers a little at a time: every answer "
          "on the object thread gets a fresh 250 ms (HostConnection sendLimit()), not one 250 ms "
          "a turn" % (max(x for x in delays if x != float("inf")) if lost < len(delays) else -1, lost))
    sys.exit(1)
print("held: every notice came within 1.5 s")
