#!/usr/bin/python3
# A host of uid 65534 (--allow-uid 65534) that keeps sending on a client's connection holds that
# client's next lookup of any of its names, and with it every request of the client's
# ServiceManager, for as long as it likes. ServiceManager::lookup holds its State's mutex and asks
# connectionTo() -> HostConnection::isClosed(), which (new in version 4) reads and serves, in a
# loop, everything the host sends until nothing is left; no limit ends that loop. (The version 3
# code took anything readable for a hang-up.)
# The host need not outrun the client: it keeps its socket to the client full of two-way
# transactions (no payload; its socket's buffer set to twice the client's) to a handle never given, which the client answers DEAD_OBJECT, and it
# reads the client's answers only every 0.6 s. Once the client's socket is full of its answers, each
# answer it sends inside isClosed waits for room (up to kSendLimitMs, 1 s, a fresh limit for every
# answer), and goes when the host reads; the host tops its transactions up meanwhile. Root's client
# (v4client) makes one call, which is answered, then looks the same name up three times on a
# manager connection with a limit of 2 s.
# DEFECT when a lookup is still running 5 s after it began.
# Usage: b03_host_chatter_holds_lookup.py [SECONDS]
import os, select, sys, subprocess, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 12
CLIENT = os.environ.get("OVIX_V4CLIENT", os.path.dirname(BIN.rstrip("/")) + "/extra/v4client")
d = workdir("b03"); sock = d + "/sm"
mgr = start_manager(sock, "--allow-uid", "65534", stderr=open(d + "/m.log", "w"))
r, w = os.pipe()


class Chatter(RawHost):
    def _serve(self, c, creds):
        f, _ = recv_frame(c)
        if not f:
            return
        c.sendmsg([reply_frame(f["code"], f["payload"], handle=f["handle"], id=f["id"])])
        c.setblocking(False)
        # Twice the room of the client's socket (the kernel doubles what is asked, up to wmem_max):
        # it never runs out of transactions before its answers fill the client's socket.
        c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        sent = taken = 0
        end = time.time() + SECONDS
        next_take = time.time() + 0.6
        while time.time() < end:
            try:
                while True:  # as many transactions as the socket takes
                    c.sendmsg([frame(KIND_TX, code=1, handle=0x7777, id=sent + 1)])
                    sent += 1
            except BlockingIOError:
                pass
            except OSError:
                break
            if time.time() >= next_take:  # the client's answers, now and then
                try:
                    while True:
                        c.recv(100)
                        taken += 1
                except BlockingIOError:
                    pass
                except OSError:
                    break
                next_take += 0.6
            time.sleep(0.001)
        os.write(w, ("the host sent %d transactions and took %d answers in %.0f s\n" %
                     (sent, taken, SECONDS)).encode())


def hostile():
    h = Chatter(sock, {"evil.chatty": 1}, lambda *a: None)
    os.write(w, (" ".join(h.results.values()) + "\n").encode())
    time.sleep(SECONDS + 30)


pid = as_nobody(hostile, keep=(w,))
os.close(w)  # the child's alone: its end means EOF here
said = os.fdopen(r)
print("uid 65534's host registered:", said.readline().strip(), flush=True)
t = time.time()
p = track(subprocess.Popen([CLIENT, sock, "evil.chatty", "--sm-timeout", "2000", "--watchdog", "5000",
                      "--lookups", "3", "--gap", "500", "0:1:0"], stdout=subprocess.PIPE, text=True))
out = p.communicate(timeout=SECONDS + 30)[0].strip()
print("root's v4client (exit %d, %.1f s):\n  %s" %
      (p.returncode, time.time() - t, out.replace("\n", "\n  ")), flush=True)
print(said.readline().strip())
reap(pid)
stop(mgr)
if "HUNG lookup" in out:
    print("DEFECT: root's lookup of a name it had looked up before ran past 5 s (its manager "
          "connection's limit: 2 s) while uid 65534's host kept sending on their connection "
          "(HostConnection::isClosed reads and serves until nothing is left, under "
          "ServiceManager's mutex)")
    sys.exit(1)
print("held: every lookup ended within 5 s")
