#!/usr/bin/python3
# Calls a host keeps to answer later, against root's ovix-demo (demo.counter, method 7
# waitFor(atLeast) -> total: kept until an add gets the total there). uid 65534 is a plain client
# of root's manager and root's demo. Cases, in turn, on one demo:
#   many     64 connections x 8 waitFor(2^31-1) (never reached), replies read for 1 s: 256 kept,
#            the other 256 answered LIMIT_EXCEEDED at once; then 300 more on one connection
#   comeback uid 65534 closes every connection; 0.3 s later 4 new ones x 64 waitFor: 256 kept again
#            (the charge was given back), the 257th LIMIT_EXCEEDED
#   deaf     rounds: uid 65534 opens 2 connections, keeps 128 waitFor(total + 1) on each and never
#            reads; root's add answers them all (its socket full, the rest queued at the host),
#            until the user has 16 MiB of answers untaken; then it reads them all
#   forged   waitFor(2^31-1) with deadline words (the status field) far past, far ahead, 1,
#            0x80000000, 0xFFFFFFFF, and now: on 8 connections, 16 each
# Throughout, root's probe: waitFor(total + 1) without limit on one connection, add(1) on another,
# then waitFor's answer; and a waitFor with root's own deadline. Figures: root's times, the demo's
# RSS and descriptors. DEFECT when a count is off, a root call fails or takes over 0.5 s, or the
# demo grows past 64 MiB while uid 65534's calls are kept or its answers untaken.
import os, socket, struct, sys, time
os.environ.setdefault("OVIX_BIN", "/tmp/ovix-attack-k38/bin")
os.environ.setdefault("OVIX_RUN", "/tmp/ovix-attack-k38/run")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovixwire4 import *

IFACE = token("ovix.demo.ICounter")
ADD, GET, WAITFOR = 1, 2, 7
STATUS[-42] = "CALL_DROPPED"
NEVER = 0x7FFFFFFF
d = workdir("k01"); sock = d + "/sm"
mgr = start_manager(sock, stderr=open(d + "/m.log", "w"))
demo = start_ready([BIN + "/ovix-demo", "--no-reconnect"], sock, open(d + "/demo.log", "w"))
cmd_r, cmd_w = os.pipe()
res_r, res_w = os.pipe()


def mono_ms():
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000)


def req(code, value, handle, status=0):
    return frame(KIND_TX, IFACE + struct.pack("<i", value), code=code, handle=handle,
                 id=next_id(), status=status)


def pump(cs, frames, seconds):
    """Sends frames() on each of cs without blocking while reading every reply, then reads for
    `seconds` more -> {status name: count}."""
    got, todo = {}, {c: frames() for c in cs}
    for c in cs:
        c.setblocking(False)
    end = None
    while end is None or time.time() < end:
        idle = True
        for c in cs:
            while todo[c]:
                try:
                    c.sendmsg([todo[c][0]])
                    todo[c].pop(0)
                    idle = False
                except BlockingIOError:
                    break
            try:
                f, _ = recv_frame(c)
            except (BlockingIOError, socket.timeout):
                continue
            except OSError:
                got["closed"] = got.get("closed", 0) + 1
                todo[c] = []
                continue
            idle = False
            n = "closed" if f is None else name_of(f["status"]) if f["kind"] == KIND_REPLY else "kind%d" % f["kind"]
            got[n] = got.get(n, 0) + 1
        if end is None and not any(todo.values()):
            end = time.time() + seconds
        if idle:
            time.sleep(0.01)
    return got


def hostile():
    cmds, out = os.fdopen(cmd_r), os.fdopen(res_w, "w")
    held = []
    for line in cmds:
        words = line.split()
        say = ""
        if words[0] == "keep":  # C K: C connections, K waitFor(NEVER) each, replies read
            c_n, k = int(words[1]), int(words[2])
            cs, h = host_connections(sock, "demo.counter", c_n)
            held += cs
            got = pump(cs, lambda: [req(WAITFOR, NEVER, h) for _ in range(k)], 1.0)
            say = "%d connections, %d calls: %s" % (len(cs), len(cs) * k, got)
        elif words[0] == "close":
            for c in held:
                c.close()
            held = []
            say = "closed"
        elif words[0] == "deaf":  # C K AT: never read
            c_n, k, at = int(words[1]), int(words[2]), int(words[3])
            cs, h = host_connections(sock, "demo.counter", c_n)
            sent = 0
            for c in cs:
                c.setblocking(False)
                for _ in range(k):
                    try:
                        c.sendmsg([req(WAITFOR, at, h)])
                        sent += 1
                    except BlockingIOError:
                        break
            held += cs
            say = "%d sent on %d" % (sent, len(cs))
        elif words[0] == "tally":  # what the deaf connections were sent, read at last
            got, quiet = {}, 0
            while quiet < 2 and sum(got.values()) < 10 ** 6:
                more = pump(held, lambda: [], 0.3)
                quiet = 0 if more else quiet + 1
                for k_, v in more.items():
                    got[k_] = got.get(k_, 0) + v
            say = str(got)
        elif words[0] == "forged":
            now = mono_ms()
            words_ = [now - 10 ** 6, now + 2 ** 31 - 1, 1, 0x80000000, 0xFFFFFFFF, now - 1,
                      now + 10 ** 7, now]
            cs, h = host_connections(sock, "demo.counter", len(words_))
            got = {}
            for c, w in zip(cs, words_):
                st = struct.unpack("<i", u32(w))[0]
                for k_, v in pump([c], lambda: [req(WAITFOR, NEVER, h, status=st) for _ in range(16)], 0.2).items():
                    got[k_] = got.get(k_, 0) + v
            held += cs
            say = "%d calls with forged deadlines: %s" % (16 * len(cs), got)
        out.write(say + "\n")
        out.flush()


pid = as_nobody(hostile, keep=(cmd_r, res_w))
os.close(cmd_r); os.close(res_w)
cmds, res = os.fdopen(cmd_w, "w"), os.fdopen(res_r)


def tell(line):
    cmds.write(line + "\n")
    cmds.flush()
    return res.readline().strip()


(r1, r2, r3), H = host_connections(sock, "demo.counter", 3)
total = 0
worst = {"add": 0.0, "waitFor": 0.0, "limited": 0.0}
failures = []


def probe(tag):
    """Root's waitFor(total+1) without limit, add(1), the waitFor's answer; then a waitFor with a
    deadline 300 ms ahead that nobody reaches: TIMED_OUT is root's own, CALL_DROPPED or nothing."""
    global total
    r1.sendmsg([req(WAITFOR, total + 1, H)])
    st_add, t_add = timed_call(r2, req(ADD, 1, H), 3)
    r1.settimeout(3)
    t = time.time()
    try:
        f, _ = recv_frame(r1)
        st_w = name_of(f["status"])
        total = struct.unpack_from("<i", f["payload"], 0)[0] if f["status"] == 0 else total + 1
    except socket.timeout:
        st_w = None
    t_w = time.time() - t + t_add
    worst["add"] = max(worst["add"], t_add)
    worst["waitFor"] = max(worst["waitFor"], t_w)
    if st_add != "OK" or st_w != "OK" or t_w > 0.5:
        failures.append("%s: root's add %s in %.3f s, its waitFor %s in %.3f s" %
                        (tag, st_add, t_add, st_w, t_w))
    return "root add %s %.1f ms, waitFor %s %.1f ms" % (st_add, t_add * 1e3, st_w, t_w * 1e3)


rss0 = rss_kib(demo.pid)
print("demo RSS %d KiB, %d descriptors; %s" % (rss0, fd_count(demo.pid), probe("start")), flush=True)
verdicts = []

# many
said = tell("keep 64 8")
print("many:     uid 65534 %s" % said, flush=True)
if "'LIMIT_EXCEEDED': 256" not in said or "OK" in said:
    verdicts.append("many: expected 256 kept and 256 LIMIT_EXCEEDED, got %s" % said)
said = tell("keep 1 300")
print("          then %s; %s" % (said, probe("many")), flush=True)
if "'LIMIT_EXCEEDED': 300" not in said:
    verdicts.append("many: past 256 kept, 300 more: %s" % said)
print("          demo RSS %+d KiB" % (rss_kib(demo.pid) - rss0), flush=True)

# comeback
tell("close")
time.sleep(0.3)
said = tell("keep 4 64")
print("comeback: uid 65534 %s; %s" % (said, probe("comeback")), flush=True)
if said.split(": ", 1)[1] != "{}":
    verdicts.append("comeback: after uid 65534's connections closed, its 256 new waitFor: %s" % said)
said = tell("keep 1 1")
print("          the 257th: %s" % said, flush=True)
if "LIMIT_EXCEEDED" not in said:
    verdicts.append("comeback: the 257th waitFor: %s" % said)
tell("close")
time.sleep(0.3)

# deaf
rounds, t_end, adds = 0, time.time() + 12, []
while time.time() < t_end:
    said = tell("deaf 2 128 %d" % (total + 1))
    time.sleep(0.05)
    st, t = timed_call(r2, req(ADD, 1, H), 3)
    adds.append(t)
    total += 1
    rounds += 1
    if st != "OK":
        failures.append("deaf: root's add %s after %d rounds" % (st, rounds))
        break
adds.sort()
print("deaf:     %d rounds of 256 answers never read (last: %s); root's add answering them: median "
      "%.1f ms, worst %.1f ms; demo RSS %+d KiB, %d descriptors; %s" %
      (rounds, said, adds[len(adds) // 2] * 1e3, adds[-1] * 1e3, rss_kib(demo.pid) - rss0,
       fd_count(demo.pid), probe("deaf")), flush=True)
worst["add"] = max(worst["add"], adds[-1])
if adds[-1] > 0.5:
    failures.append("deaf: root's add took %.3f s" % adds[-1])
if rss_kib(demo.pid) - rss0 > 64 * 1024:
    verdicts.append("deaf: the demo grew %d KiB" % (rss_kib(demo.pid) - rss0))
said = tell("tally")
print("          uid 65534 reads at last: %s for its %d waitFor (past 16 MiB of answers untaken, "
      "its next ones waited unread in its sockets); demo RSS then %+d KiB (those read and queued "
      "at once as the answers are taken, 64 KiB each: k02)" %
      (said, 256 * rounds, rss_kib(demo.pid) - rss0), flush=True)
if set(eval(said)) - {"OK"}:
    verdicts.append("deaf: uid 65534's connections were sent %s" % said)
tell("close")
time.sleep(0.5)
print("          after closing: demo RSS %+d KiB, %d descriptors" %
      (rss_kib(demo.pid) - rss0, fd_count(demo.pid)), flush=True)

# forged
said = tell("forged")
print("forged:   uid 65534 %s (5 of the 8 words read as passed: each such call is let go of, "
      "CALL_DROPPED, at the next waitFor); %s" % (said, probe("forged")), flush=True)
dl = struct.unpack("<i", u32(mono_ms() + 400))[0]
st, t = timed_call(r3, req(WAITFOR, NEVER, H, status=dl), 1.0)
print("          root's waitFor(never) with its own deadline 400 ms ahead: %s at %.3f s (kept: "
      "none is sent)" % (st, t), flush=True)
if st not in (None, "CALL_DROPPED", "TIMED_OUT"):
    verdicts.append("forged: root's waitFor with a deadline answered %s" % st)
said = tell("keep 1 1")
print("          then uid 65534's next waitFor: %s; %s" % (said, probe("forged2")), flush=True)
reap(pid)
stop(demo); stop(mgr)
print("root worst: add %.1f ms, waitFor %.1f ms" % (worst["add"] * 1e3, worst["waitFor"] * 1e3))
for v in verdicts + failures:
    print("DEFECT: " + v)
if verdicts or failures:
    sys.exit(1)
print("held")
