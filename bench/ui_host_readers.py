#!/usr/bin/env python3
# A load run against the real quarnel-desk, headless in a scratch folder:
# readers of the page's largest file as any local process can be one (64
# GETs sent at once and closed, 24 readers for 16 s, 8 loops of HEAD for
# 20 s), a churn of 112 reconnecting connections, and a download at
# 200 kB/s, while GET / and the event stream are timed and the program's
# resident memory is sampled. Figures in bench/README.md.
#
# Usage (inside a loopback-only namespace where the machine allows one):
#   scripts/in-loopback-netns bench/ui_host_readers.py PROGRAM UI_DIST [PHASES]
# PHASES: a comma-separated choice of gone,readers,head,churn,curl
# (default: all but curl, which takes minutes).
import os, sys, socket, subprocess, threading, time, shutil, re, select, tempfile

prog, dist = sys.argv[1], sys.argv[2]
phases = sys.argv[3].split(",") if len(sys.argv) > 3 else ["gone", "readers", "head", "churn"]
repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
root = tempfile.mkdtemp(prefix="ui-host-readers-")
for d in ["programdata", "local", "roaming", "pipe", "run", "out", "tmp"]:
    os.makedirs(os.path.join(root, d), exist_ok=True)
os.chmod(os.path.join(root, "pipe"), 0o700)
# No upstream, list or feed leaves the machine (the program tests' configuration).
shutil.copy(os.path.join(repo, "desk/src/shell/tests/data/loopback-config.toml"), os.path.join(root, "run", "config.toml"))
env = {"ProgramData": root + "/programdata", "LOCALAPPDATA": root + "/local", "APPDATA": root + "/roaming",
       "QUARNEL_PIPE_DIR": root + "/pipe", "QUARNEL_ADMIN_GROUP": str(os.getgid()), "QUARNEL_DATA_SOURCE": "engine",
       "PATH": "/usr/bin:/bin", "HOME": root, "TMPDIR": root + "/tmp", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
out = open(root + "/out/stdout", "w+")
err = open(root + "/out/stderr", "w")
p = subprocess.Popen([prog], env=env, cwd=root + "/run", stdout=out, stderr=err)
line = None
for _ in range(900):
    txt = open(root + "/out/stdout").read()
    m = re.search(r"quarnel-desk UI: (http://127.0.0.1:(\d+))/#quarnel-secret=([0-9a-f]{64})", txt)
    if m: break
    time.sleep(0.1)
origin, port, secret = m.group(1), int(m.group(2)), m.group(3)
largest = max((os.path.join(dp, f) for dp, _, fs in os.walk(dist) for f in fs), key=os.path.getsize)
path = "/" + os.path.relpath(largest, dist)
size = os.path.getsize(largest)
print("program pid", p.pid, "port", port, "largest", path, size, flush=True)
HOST = "Host: 127.0.0.1:%d\r\n" % port

def rss():
    try:
        s = open("/proc/%d/status" % p.pid).read()
        return int(re.search(r"VmRSS:\s+(\d+)", s).group(1)) // 1024, int(re.search(r"VmHWM:\s+(\d+)", s).group(1)) // 1024
    except Exception:
        return 0, 0

def timed_get_root(timeout=30):
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(("GET / HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n").encode())
        data = b""
        while True:
            c = s.recv(65536)
            if not c: break
            data += c
        s.close()
        ok = data.startswith(b"HTTP/1.1 200")
    except Exception:
        ok = False
    return time.monotonic() - t, ok

def timed_events(timeout=30):
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(("GET /__events HTTP/1.1\r\n" + HOST + "Origin: " + origin + "\r\nQuarnel-Secret: " + secret + "\r\n\r\n").encode())
        data = s.recv(64)
        s.close()
        # 503 (every stream place taken by streams whose readers left and
        # that the host has not written to since) is an answer too.
        ok = data.startswith(b"HTTP/1.1 ")
    except Exception:
        ok = False
    return time.monotonic() - t, ok

class Monitor:
    def __init__(self):
        self.stop = False; self.page = []; self.ev = []; self.peak = 0
        self.th = threading.Thread(target=self.run); self.th.start()
    def run(self):
        while not self.stop:
            self.page.append(timed_get_root()); self.ev.append(timed_events())
            self.peak = max(self.peak, rss()[0])
            time.sleep(0.1)
    def end(self):
        self.stop = True; self.th.join()
        worst_p = max((d for d, _ in self.page), default=0); worst_e = max((d for d, _ in self.ev), default=0)
        fails = sum(1 for _, ok in self.page + self.ev if not ok)
        return "GET / worst %.2fs (%d samples), events worst %.2fs, failures %d, sampled peak RSS %d MB" % (
            worst_p, len(self.page), worst_e, fails, self.peak)

def after():
    d, ok = timed_get_root(); e, ok2 = timed_events()
    return "after: GET / %.3fs %s, events %.3fs %s, RSS %d MB (HWM %d MB)" % (d, ok, e, ok2, *rss())

print("start: RSS %d MB (HWM %d MB)" % rss(), flush=True)
if "gone" in phases:
    mon = Monitor()
    socks = []
    for _ in range(64):
        s = socket.create_connection(("127.0.0.1", port)); s.sendall(("GET " + path + " HTTP/1.1\r\n" + HOST + "\r\n").encode()); socks.append(s)
    for s in socks: s.close()
    time.sleep(3)
    print("64 GETs sent and closed:", mon.end(), "|", after(), flush=True)

def reader_loop(until, method, stats):
    while time.monotonic() < until:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall((method + " " + path + " HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n").encode())
            n = 0
            while True:
                c = s.recv(1 << 20)
                if not c: break
                n += len(c)
            s.close(); stats.append(n)
        except Exception:
            stats.append(-1)

for name, method, count, secs in [("readers", "GET", 24, 16), ("head", "HEAD", 8, 20)]:
    if name not in phases: continue
    mon = Monitor(); stats = []
    until = time.monotonic() + secs
    ths = [threading.Thread(target=reader_loop, args=(until, method, stats)) for _ in range(count)]
    for t in ths: t.start()
    for t in ths: t.join()
    full = sum(1 for n in stats if n > size) if method == "GET" else len(stats)
    print("%d %s loops for %ds: %d answers (%d whole)," % (count, method, secs, len(stats), full), mon.end(), "|", after(), flush=True)

if "churn" in phases:
    stop = [False]; closed = [0]
    def churn():
        conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(112)]
        while not stop[0]:
            r, _, _ = select.select(conns, [], [], 0.05)
            for s in r:
                try: d = s.recv(512)
                except Exception: d = b""
                if not d:
                    conns.remove(s); s.close(); closed[0] += 1
                    try: conns.append(socket.create_connection(("127.0.0.1", port)))
                    except Exception: pass
        for s in conns: s.close()
    th = threading.Thread(target=churn); th.start()
    time.sleep(2)
    pages = [timed_get_root() for _ in range(10)]
    evs = []
    for _ in range(5):
        evs.append(timed_events()); time.sleep(0.2)
    stop[0] = True; th.join()
    print("churn of 112 (%d closed by the host): page loads unanswered %d/10 (worst %.2fs), event opens unanswered %d/5 (worst %.2fs)" % (
        closed[0], sum(1 for _, ok in pages if not ok), max(d for d, _ in pages), sum(1 for _, ok in evs if not ok), max(d for d, _ in evs)), flush=True)

if "curl" in phases:
    t = time.monotonic()
    dest = root + "/out/module"
    r = subprocess.run(["curl", "-sS", "--limit-rate", "200k", "-o", dest, origin + path], capture_output=True, text=True)
    same = open(dest, "rb").read() == open(largest, "rb").read() if os.path.exists(dest) else False
    print("curl --limit-rate 200k: exit %d after %.0fs, %d of %d bytes, byte-identical %s %s" % (
        r.returncode, time.monotonic() - t, os.path.getsize(dest) if os.path.exists(dest) else 0, size, same, r.stderr.strip()), flush=True)

print("end: RSS %d MB, peak (HWM) %d MB" % rss(), flush=True)
p.terminate(); p.wait(60)
shutil.rmtree(root, ignore_errors=True)
