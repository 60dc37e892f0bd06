#!/usr/bin/env python3
"""Attacks one ptzpatrold on loopback, as attack.sh says, from 127.0.0.2 and
up, timing /healthz from 127.0.0.1. Prints the figures; exits 1 on any
broken bound."""
import gzip, http.client, json, os, selectors, socket, threading, time, urllib.request

ADDR = os.environ["PTZD"]
HOST, PORT = ADDR.rsplit(":", 1)[0], int(ADDR.rsplit(":", 1)[1])
TOKEN_HOST, TOKEN_PORT = os.environ["PTZD_TOKEN"].rsplit(":", 1)
CAMERA, PATROL, SIM, PID = (os.environ[k] for k in ("CAMERA", "PATROL", "SIM", "PTZD_PID"))
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def connect(source="127.0.0.2", port=PORT, timeout=15):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect((HOST, port))
    return s


def status_of(s):
    """The status of the reply on `s` (0: none before it closed)."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0


def request(method, path, body=b"", headers=None, source="127.0.0.1", port=PORT):
    s = connect(source, port)
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    code = status_of(s)
    s.close()
    return code


class Probe(threading.Thread):
    """GET /healthz every 50 ms from 127.0.0.1, each on a new connection."""

    def __init__(self):
        super().__init__(daemon=True)
        self.times, self.stop = [], threading.Event()

    def run(self):
        while not self.stop.wait(0.05):
            t = time.monotonic()
            try:
                request("GET", "/healthz")
            except OSError:  # timed out or refused: counted as the time it took
                pass
            self.times.append((time.monotonic() - t) * 1000)

    def p99(self):
        times = sorted(self.times)
        return times[int(len(times) * 0.99) - 1] if times else 1e9

    def max(self):
        return max(self.times, default=1e9)


def vm(field):
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    return 0


def header_flood():
    """8 connections, each sending header lines until the service closes it (4 MiB at most)."""
    codes = []
    for i in range(8):
        s = connect()
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        line = b"X-Flood: " + b"a" * 1000 + b"\r\n"
        try:
            for _ in range(4096):
                s.sendall(line)
        except OSError:
            pass
        codes.append(status_of(s))
        s.close()
    check(all(c in (431, 0) for c in codes) and 431 in codes, f"header flood: {codes} (431)")


def slow_heads(count, sources=4):
    """`count` connections, each sending a header line every 3 s: 408 by 10 s."""
    socks = []
    for i in range(count):
        s = connect(f"127.0.0.{3 + i % sources}")
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        socks.append(s)
    held = len(socks)
    deadline = time.monotonic() + 13
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    codes, next_line = {}, time.monotonic() + 3
    while len(codes) < held and time.monotonic() < deadline:
        for key, _ in sel.select(0.2):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            codes[key.fileobj] = int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.1 ") else 0
            sel.unregister(key.fileobj)
        if time.monotonic() >= next_line:
            next_line += 3
            for s in socks:
                if s not in codes:
                    try:
                        s.send(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
    for s in socks:
        s.close()
    n408 = sum(1 for c in codes.values() if c == 408)
    check(n408 == held, f"slow heads: {held} held, {n408} answered 408 within 13 s")
    return held


def bodies():
    chunk = b"1000\r\n" + b"{" * 4096 + b"\r\n"
    s = connect()
    s.sendall(b"POST /api/v1/cameras/1/run HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    try:
        for _ in range(64):  # 256 KiB
            s.sendall(chunk)
    except OSError:
        pass
    check(status_of(s) == 413, "a chunked body of 256 KiB: 413")
    s.close()
    bomb = gzip.compress(b" " * (16 << 20))
    json_type = {"Content-Type": "application/json"}
    for what, body, headers, want in [
            (f"a gzip body of {len(bomb)} bytes (16 MiB unpacked)", bomb,
             dict(json_type, **{"Content-Encoding": "gzip"}), 415),
            ("Content-Length 100 GB", b"", dict(json_type, **{"Content-Length": "100000000000"}), 413),
            ("a form body", b"patrol=1", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ("an empty text/plain body", b"", {"Content-Type": "text/plain"}, 415)]:
        code = request("POST", f"/api/v1/cameras/{CAMERA}/run", body, headers, "127.0.0.2")
        check(code == want, f"{what}: {code} ({want})")


def malformed(total=1000, conns=10):
    """`total` malformed JSON bodies over kept-alive connections: 400 or 422 each."""
    bad = [b"{", b"[]", b'{"patrol":"x"}', b'{"patrol":-1}', b"\xff\xfe", b'{"patrol":1,"x":2}',
           b"null", b'{"patrol":1e400}', b"{" * 2000, b'"' * 300]
    codes, lock = {}, threading.Lock()

    def worker(n):
        c = http.client.HTTPConnection(HOST, PORT, timeout=15, source_address=("127.0.0.2", 0))
        for i in range(total // conns):
            c.request("POST", f"/api/v1/cameras/{CAMERA}/run", bad[(n + i) % len(bad)],
                      {"Content-Type": "application/json", "Host": "127.0.0.1"})
            r = c.getresponse()
            r.read()
            with lock:
                codes[r.status] = codes.get(r.status, 0) + 1
        c.close()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(set(codes) <= {400, 422} and sum(codes.values()) == total,
          f"{total} malformed bodies: {codes}")


def event_streams(count=300):
    socks, codes = [], []
    for i in range(count):
        s = connect(f"127.0.0.{10 + i % 2}")
        s.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    for s in socks:
        codes.append(status_of(s))
    refused = codes.count(503)
    check(codes.count(200) == 256 and refused == count - 256,
          f"{count} event streams: {codes.count(200)} open, {refused} refused 503")
    return socks


def run_moves_camera():
    urllib.request.urlopen(f"http://127.0.0.1:{SIM}/control/moves/clear", b"", timeout=5)
    code = request("POST", f"/api/v1/cameras/{CAMERA}/run", json.dumps({"patrol": int(PATROL)}).encode(),
                   {"Content-Type": "application/json"})
    moved = False
    for _ in range(150):
        with urllib.request.urlopen(f"http://127.0.0.1:{SIM}/control/moves", timeout=5) as r:
            if r.read().strip():
                moved = True
                break
        time.sleep(0.1)
    check(code == 202 and moved, f"a run over the API under attack: {code}, camera moved: {moved}")


def token_guessing(seconds=4.0):
    """Wrong tokens from one address for `seconds`: how many were looked at (401)."""
    codes, until = [], time.monotonic() + seconds
    while time.monotonic() < until:
        codes.append(request("GET", "/api/v1/cameras", headers={"Authorization": "Bearer " + "x" * 40},
                             source="127.0.0.20", port=int(TOKEN_PORT)))
    looked = codes.count(401)
    check(looked <= 8 and codes.count(429) > 0,
          f"token guessing for {seconds:.0f} s: {len(codes)} tries, {looked} looked at (401), "
          f"{codes.count(429)} barred (429)")
    ok = request("GET", "/api/v1/cameras", source="127.0.0.1", port=int(TOKEN_PORT),
                 headers={"Authorization": "Bearer " + os.environ["TOKEN"]})
    check(ok == 200, f"the right token from another address meanwhile: {ok}")


def main():
    start = time.monotonic()
    rss = vm("VmRSS")
    probe = Probe()
    probe.start()
    runner = threading.Thread(target=lambda: (time.sleep(2), run_moves_camera()))
    runner.start()
    flood = threading.Thread(target=header_flood)
    flood.start()
    held = slow_heads(600)
    flood.join()
    runner.join()
    bodies()
    malformed()
    streams = event_streams()
    time.sleep(1)  # the probe runs with every event stream open
    token_guessing()
    probe.stop.set()
    probe.join()
    for s in streams:
        s.close()
    p99 = probe.p99()
    check(p99 < 100 and probe.max() < 1000, f"/healthz under attack: {len(probe.times)} probes, "
          f"p99 {p99:.1f} ms (< 100), longest {probe.max():.0f} ms (< 1000)")
    hwm = vm("VmHWM")
    check(hwm < 200, f"service memory: {rss} MiB before, peak (VmHWM) {hwm} MiB (< 200)")
    print(f"figures: connections held {held + 300}, memory peak {hwm} MiB, "
          f"/healthz p99 {p99:.1f} ms, longest {probe.max():.0f} ms, {time.monotonic() - start:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
