#!/usr/bin/env python3
"""Load benchmark of the HTTP server: wrk against `velmora serve` on loopback (a fresh SQLite
database with an owner signed in, an establishment with a season and API keys) and, in the same
run, against the bare Beast yardstick. Prints requests/s, p50/p99 and each route's ratio to the
yardstick. --soak N runs the session read for N million requests and prints the server's resident
memory after each million. --app runs the TLS benchmark of the assembled server instead (see
app_over_tls). Everything stays on 127.0.0.1 and stops by itself."""
import argparse
import base64
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import tls  # noqa: E402

HOST = "127.0.0.1"
EMAIL = "bench@example.com"
PASSWORD = "bench-password-not-secret-42"


def fail(msg):
    print("bench.http: " + msg, file=sys.stderr)
    sys.exit(1)


class Client:
    def __init__(self, port, secure=False):
        self.port = port
        self.secure = secure
        self.cookies = {}

    def connect(self):
        if self.secure:
            # The bench's own self-signed certificate, made a moment ago.
            return http.client.HTTPSConnection(HOST, self.port, timeout=30, context=ssl._create_unverified_context())
        return http.client.HTTPConnection(HOST, self.port, timeout=30)

    def call(self, method, path, body=None, headers=None):
        c = self.connect()
        h = dict(headers or {})
        if self.cookies:
            h["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read().decode()
        self.etag = r.getheader("ETag")  # for a versioned change after a read
        for k, v in r.getheaders():
            if k.lower() == "set-cookie":
                name, _, rest = v.partition("=")
                self.cookies[name.strip()] = rest.split(";", 1)[0]
        c.close()
        return r.status, text

    def want(self, status, method, path, body=None, headers=None):
        got, text = self.call(method, path, body, headers)
        if got != status:
            fail(f"{method} {path}: {got} {text[:300]}")
        return json.loads(text) if text.strip() else None


def start_yardstick(binary):
    p = subprocess.Popen([binary, "8"], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    m = re.match(r"listening (\d+)", line)
    if not m:
        fail("yardstick did not start: " + line)
    return p, int(m.group(1))


def start_velmora(binary, data, wrap=()):
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("VELMORA_") or k == "DATABASE_URL":
            del env[k]
    env.update({
        "VELMORA_DATA_DIR": data,
        "VELMORA_ADDR": f"{HOST}:0",
        "VELMORA_DEV": "true",
        "VELMORA_SECRET_KEY": base64.b64encode(os.urandom(32)).decode(),
        "VELMORA_BOOTSTRAP_OWNER_EMAIL": EMAIL,
        "VELMORA_BOOTSTRAP_OWNER_NAME": "Bench Owner",
        "VELMORA_BOOTSTRAP_OWNER_ORG": "Bench",
        "VELMORA_ADMIN_PASSWORD": PASSWORD,
        "VELMORA_LOG_LEVEL": "info",
    })
    log = open(os.path.join(data, "server.log"), "w")
    p = subprocess.Popen([*wrap, binary, "serve"], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + (300 if wrap else 60)
    while time.time() < deadline:
        if p.poll() is not None:
            fail("velmora serve ended: " + open(log.name).read()[-2000:])
        m = re.search(r"velmora listening.*?127\.0\.0\.1:(\d+)", open(log.name).read())
        if m:
            return p, int(m.group(1))
        time.sleep(0.05)
    fail("velmora serve did not listen within 60 s")


def fixture(port):
    """Owner signed in, an establishment with a season, API keys; the routes to load."""
    c = Client(port)
    c.want(200, "POST", "/api/admin/v1/auth/login", {"email": EMAIL, "password": PASSWORD})
    if "velmora_csrf" not in c.cookies:
        c.want(200, "GET", "/api/admin/v1/auth/me")
    csrf = {"X-CSRF-Token": c.cookies["velmora_csrf"]}
    est = c.want(201, "POST", "/api/admin/v1/establishments", {"name": "Lido Bench", "slug": "lido-bench"}, csrf)
    base = f"/api/admin/v1/establishments/{est['id']}"
    c.want(201, "POST", base + "/seasons", {"year": 2026, "opens_on": "2026-05-01", "closes_on": "2026-09-30"}, csrf)
    cookie = "; ".join(f"{k}={v}" for k, v in c.cookies.items())
    session = {"Cookie": cookie}
    keys = Keys(port, base, dict(session, **csrf))
    keys.create(1)
    bearer = {"Authorization": "Bearer " + keys.secrets[0]}
    write = dict(session, **csrf, **{"If-Match": "*", "Content-Type": "application/json"})
    routes = [
        ("healthz", "GET", "/healthz", {}, None),
        ("session list read", "GET", "/api/admin/v1/establishments", session, None),
        ("api-key read", "GET", base + "/seasons", bearer, None),
        ("session write", "PATCH", base, write, json.dumps({"name": "Lido Bench"})),
    ]
    # Each route answers 2xx before it is loaded, so a figure never measures refusals.
    for name, method, path, headers, body in routes:
        conn = http.client.HTTPConnection(HOST, port, timeout=30)
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        text = r.read()
        if r.status // 100 != 2:
            fail(f"{name}: {method} {path}: {r.status} {text[:300]!r}")
        conn.close()
    return routes, keys


class Keys:
    """API keys for the key route. One key may make 300 requests a minute, in a window its first
    request opens, so a load is spread over as many keys as it could use at the given rate, each
    with a window of its own: new, or with its last window over. Each is used once before the load,
    which opens the window and keeps the once-a-minute "last used" write outside the figure."""

    PER_MINUTE = 300
    WINDOW = 62  # seconds, a little more than the server's minute

    def __init__(self, port, base, headers):
        self.port, self.base, self.headers = port, base, headers
        self.secrets = []
        self.opened = {}  # secret: when its current window opened

    def _parallel(self, work, items):
        def run(chunk):
            conn = http.client.HTTPConnection(HOST, self.port, timeout=30)
            out = [work(conn, x) for x in chunk]
            conn.close()
            return out
        chunks = [items[i::16] for i in range(16)]
        with ThreadPoolExecutor(16) as pool:
            return [x for part in pool.map(run, chunks) for x in part]

    def create(self, n):
        def one(conn, i):
            body = json.dumps({"name": f"bench {i}", "scopes": ["bookings.read"]})
            conn.request("POST", self.base + "/api-keys", body=body,
                         headers=dict(self.headers, **{"Content-Type": "application/json"}))
            r = conn.getresponse()
            text = r.read()
            if r.status != 201:
                fail(f"POST {self.base}/api-keys: {r.status} {text[:300]!r}")
            return json.loads(text)["secret"]
        start = len(self.secrets)
        self.secrets += self._parallel(one, list(range(start, start + n)))

    def for_load(self, rps, duration, path):
        """Keys enough for `rps` requests a second over `duration` seconds, each with a fresh window."""
        need = max(1, int(rps * duration * 1.5 / self.PER_MINUTE) + 1)
        now = time.time()
        free = [s for s in self.secrets if now - self.opened.get(s, -1e9) > self.WINDOW]
        if len(free) < need:
            before = len(self.secrets)
            self.create(need - len(free))
            free += self.secrets[before:]
        chosen = free[:need]
        def touch(conn, secret):
            conn.request("GET", path, headers={"Authorization": "Bearer " + secret})
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                fail(f"GET {path} with a fresh key: {r.status}")
        self._parallel(touch, chosen)
        done = time.time()  # every window opened by now, so it closes within a minute of it
        for s in chosen:
            self.opened[s] = done
        return chosen


def lua(method, headers, body, bearers=None):
    """The wrk script of a route; with `bearers`, each request takes the next key, every wrk
    thread starting elsewhere in the list."""
    def q(s):
        return json.dumps(s)
    lines = [f"wrk.method = {q(method)}"]
    for k, v in headers.items():
        lines.append(f"wrk.headers[{q(k)}] = {q(v)}")
    if body is not None:
        lines.append(f"wrk.body = {q(body)}")
    if bearers:
        lines += [
            "local keys = {" + ",".join(q("Bearer " + b) for b in bearers) + "}",
            "local started = 0",
            "function setup(thread) thread:set('first', started) started = started + 1 end",
            "function init(args)",
            "  reqs = {}",
            "  for i, k in ipairs(keys) do wrk.headers['Authorization'] = k reqs[i] = wrk.format() end",
            "  at = (first * 7919) % #reqs",
            "end",
            "function request() at = at % #reqs + 1 return reqs[at] end",
        ]
    return "\n".join(lines) + "\n"


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(port, path, script, args, workdir, scheme="http"):
    f = os.path.join(workdir, "route.lua")
    with open(f, "w") as out:
        out.write(script)
    # A request slower than wrk's 2 s default would drop out of the latencies instead of raising p99.
    cmd = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}s", "--timeout", "30s",
           "--latency", "-s", f, f"{scheme}://{HOST}:{port}{path}"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + 60).stdout
    return wrk_figures(out)


def wrk_figures(out):
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    if not rps or not total:
        fail("wrk: " + out)
    lat = {}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        lat[pct] = float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": float(rps.group(1)), "total": int(total.group(1)), "p50": lat["50"], "p99": lat["99"],
            "non2xx": int(bad.group(1)) if bad else 0, "errors": errors.group(1) if errors else ""}


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def loaded(pid, port, path, script, args, work):
    """wrk against one server, with the CPU time the server spent per request."""
    before = cpu_seconds(pid)
    r = wrk(port, path, script, args, work)
    r["cpu_us"] = (cpu_seconds(pid) - before) * 1e6 / r["total"] if r["total"] else float("nan")
    return r


def answers_logged(data):
    """What the server logged of the answers that were not 2xx: their count by route and status,
    and the last error lines, so a failed run says why."""
    counts, errors = {}, []
    with open(os.path.join(data, "server.log"), errors="replace") as f:
        for line in f:
            status = re.search(r'"status":\s*(\d+)', line)
            if status and not status.group(1).startswith("2"):
                route = re.search(r'"route":\s*"([^"]*)"', line)
                key = (route.group(1) if route else "?", status.group(1))
                counts[key] = counts.get(key, 0) + 1
            if re.search(r'"level":\s*"error"', line):
                errors = (errors + [line.strip()[:400]])[-5:]
    out = [f"logged: {n} x {st} {route}" for (route, st), n in sorted(counts.items())]
    return "\n".join(out + errors) or "logged: nothing but 2xx"


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stop(p, timeout):
    """SIGTERM, and SIGKILL when the process has not ended within timeout seconds."""
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()


def start_app(binary, work):
    """http_app_server on its own TLS port; the port and the seeded establishment."""
    cert, key = tls.self_signed(work)
    data = os.path.join(work, "data")
    os.mkdir(data)
    log = open(os.path.join(work, "server.log"), "w")
    p = subprocess.Popen([binary, cert, key, data, EMAIL, PASSWORD], stdout=subprocess.PIPE, stderr=log,
                         text=True)
    line = p.stdout.readline()  # the database is seeded first: seconds in a sanitized build
    m = re.match(r"listening (\d+) establishment (\S+)", line)
    if not m:
        p.wait(timeout=30)
        fail("http_app_server did not start: " + open(log.name).read()[-2000:])
    return p, int(m.group(1)), m.group(2)


def app_routes(port, est):
    """The owner signed in over TLS; the routes a desk loads all day, by session cookie."""
    c = Client(port, secure=True)
    c.want(200, "POST", "/api/admin/v1/auth/login", {"email": EMAIL, "password": PASSWORD})
    if "velmora_csrf" not in c.cookies:
        c.want(200, "GET", "/api/admin/v1/auth/me")
    session = {"Cookie": "; ".join(f"{k}={v}" for k, v in c.cookies.items())}
    write = dict(session, **{"X-CSRF-Token": c.cookies["velmora_csrf"], "If-Match": "*",
                             "Content-Type": "application/json"})
    base = f"/api/admin/v1/establishments/{est}"
    # Every spot is taken on 1 July and free on 3 July: the fullest board, the freest map.
    routes = [
        ("healthz", "GET", "/healthz", {}, None),
        ("session list read", "GET", "/api/admin/v1/establishments", session, None),
        ("availability", "GET", base + "/availability?from=2026-07-03&to=2026-07-03", session, None),
        ("day board", "GET", base + "/operations/day?date=2026-07-01", session, None),
        ("session write", "PATCH", base, write, json.dumps({"name": "Lido Bench"})),
    ]
    for name, method, path, headers, body in routes:
        status, text = c.call(method, path, body and json.loads(body), headers)
        if status // 100 != 2:
            fail(f"{name}: {method} {path}: {status} {text[:300]}")
        if name == "availability" and text.count('"spot_id"') < 1000:
            fail("availability: fewer than the map's 1,000 spots in " + text[:300])
    return routes


def lua_mixed(routes):
    """A wrk script sending the routes in turn, each thread starting at another."""
    q = json.dumps
    reqs = ",".join(f"wrk.format({q(m)}, {q(p)}, {{{','.join(f'[{q(k)}]={q(v)}' for k, v in h.items())}}}, "
                    f"{q(b) if b is not None else 'nil'})" for _, m, p, h, b in routes)
    return "\n".join([
        "local started = 0",
        "function setup(thread) thread:set('first', started) started = started + 1 end",
        "function init(args) reqs = {" + reqs + "} at = first % #reqs end",
        "function request() at = at % #reqs + 1 return reqs[at] end",
    ]) + "\n"


def app_over_tls(args):
    """The assembled server over TLS: each route loaded over HTTP/1.1 (wrk) and HTTP/2 (h2load),
    req/s with p50 and p99; then the mixed soak, every route over both protocols at once for
    --soak-seconds, the server's resident memory sampled each second. Memory is flat when the
    mean of the soak's last third is within --rss-growth of its first third's."""
    for tool in ("wrk", "h2load", "openssl"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (scripts/setup installs it)")
    work = tempfile.mkdtemp(prefix="velmora-bench-http-app-")
    server = None
    try:
        server, port, est = start_app(args.app, work)
        routes = app_routes(port, est)
        print(f"{args.connections} connections, {args.duration} s per route and protocol, over TLS "
              f"(load before: {os.getloadavg()[0]:.1f})")
        print(f"{'route':<20}{'protocol':<10}{'req/s':>9}{'p50 ms':>9}{'p99 ms':>9}")
        broken = []
        for name, method, path, headers, body in routes:
            h1 = wrk(port, path, lua(method, headers, body), args, work, scheme="https")
            h2 = tls.h2load(port, args, work, path, headers, method, body)
            for proto, r in (("HTTP/1.1", h1), ("h2", h2)):
                bad = r.get("bad", 0) + r.get("non2xx", 0)
                note = f"  ERROR {bad} answers not 2xx" if bad else ""
                if r.get("errors"):
                    note += f"  ERROR socket errors {r['errors']}"
                if note or not r["total"]:
                    broken.append(f"{name} over {proto}")
                print(f"{name:<20}{proto:<10}{r['rps']:>9.0f}{r['p50']:>9.2f}{r['p99']:>9.2f}{note}", flush=True)
        if broken:
            print(answers_logged(work))
            fail("routes answered errors under load: " + ", ".join(broken))
        if args.soak_seconds:
            mixed_soak(server.pid, port, routes, args, work)
    finally:
        if server:
            stop(server, 30)
        shutil.rmtree(work, ignore_errors=True)


def mixed_soak(pid, port, routes, args, work):
    half = max(1, args.connections // 2)
    script = os.path.join(work, "mixed.lua")
    with open(script, "w") as f:
        f.write(lua_mixed(routes))
    seconds = args.soak_seconds
    h1 = subprocess.Popen(["wrk", f"-t{max(1, args.threads // 2)}", f"-c{half}", f"-d{seconds}s", "--timeout", "30s",
                           "--latency", "-s", script, f"https://{HOST}:{port}/"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # h2load sends one method and header set: the reads, in turn.
    reads = [r for r in routes if r[1] == "GET"]
    h2 = subprocess.Popen(tls.h2load_command([f"https://{HOST}:{port}{r[2]}" for r in reads],
                                             max(1, args.threads // 2), half, seconds, reads[-1][3]),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    samples = []
    while h1.poll() is None or h2.poll() is None:
        samples.append(rss_kib(pid))
        time.sleep(1)
    r1, r2 = wrk_figures(h1.stdout.read()), tls.h2load_counts(h2.stdout.read())
    third = max(1, len(samples) // 3)
    first, last = sum(samples[:third]) / third, sum(samples[-third:]) / third
    growth = (last - first) / first
    print(f"soak: {seconds} s mixed, HTTP/1.1 {r1['rps']:.0f} req/s (p99 {r1['p99']:.2f} ms), "
          f"h2 {r2['rps']:.0f} req/s; load {os.getloadavg()[0]:.1f}")
    print(f"soak rss: first third {first / 1024:.1f} MiB, last third {last / 1024:.1f} MiB ({growth:+.1%}), "
          f"peak {max(samples) / 1024:.1f} MiB; flat means under {args.rss_growth:+.0%}")
    bad = r1["non2xx"] + r2["bad"]
    if bad or r1["errors"]:
        print(answers_logged(work))
        fail(f"ERROR soak: {bad} answers not 2xx {r1['errors']}")
    if growth > args.rss_growth:
        fail(f"ERROR soak: resident memory grew {growth:+.1%}, more than {args.rss_growth:+.0%}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velmora")
    ap.add_argument("--yardstick")
    ap.add_argument("--app", help="the http_app_server binary: the TLS benchmark of the assembled server")
    ap.add_argument("--soak-seconds", type=int, default=600, help="with --app: the mixed soak's length (0: none)")
    ap.add_argument("--rss-growth", type=float, default=0.10,
                    help="with --app: the soak's largest memory growth, last third over first, that is flat")
    ap.add_argument("--quick", action="store_true", help="a short run with few connections (the suite's)")
    ap.add_argument("--duration", type=int, default=10, help="seconds per route")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=1, help="times to load every route; medians are printed")
    ap.add_argument("--soak", type=int, default=0, help="millions of session reads, memory after each")
    ap.add_argument("--against", help="an older velmora binary loaded beside the new one, route by route")
    ap.add_argument("--callgrind", type=int, default=0,
                    help="requests per route, one at a time, counted by callgrind: instructions per request")
    args = ap.parse_args()
    if not args.app and not (args.velmora and (args.yardstick or args.callgrind)):
        ap.error("--velmora with --yardstick (or --callgrind), or --app")
    if args.callgrind:
        instructions(args)
        return
    if args.quick:
        args.duration, args.connections, args.threads = 1, 4, 1
        args.soak_seconds = min(args.soak_seconds, 20)
    if args.app:
        app_over_tls(args)
        return
    if not shutil.which("wrk"):
        fail("wrk is not installed (scripts/setup installs it)")

    work = tempfile.mkdtemp(prefix="velmora-bench-http-")
    procs = []
    try:
        ys, yport = start_yardstick(args.yardstick)
        procs.append(ys)
        vs, vport = start_velmora(args.velmora, work)
        procs.append(vs)
        routes, keys = fixture(vport)
        if args.soak:
            soak(vport, routes[1], args, work, vs.pid)
            return
        # The older binary, with a fixture of its own, is loaded right after the new one.
        old = None
        if args.against:
            old_work = os.path.join(work, "old")
            os.mkdir(old_work)
            os_, oport = start_velmora(args.against, old_work)
            procs.append(os_)
            old = (os_, oport, *fixture(oport))
        rows = {name: [] for name in ["yardstick"] + [r[0] for r in routes]}
        if old:
            rows.update({r[0] + " (old)": [] for r in routes})
        broken = set()
        for _ in range(args.rounds):
            for i, (name, method, path, headers, body) in enumerate(routes):
                base = loaded(ys.pid, yport, "/", "", args, work)
                base["ratio"] = 1.0
                rows["yardstick"].append(base)
                runs = [(name, vs.pid, vport, routes[i], keys)]
                if old:
                    runs.append((name + " (old)", old[0].pid, old[1], old[2][i], old[3]))
                for label, pid, port, (_, m, pth, hdrs, bdy), ks in runs:
                    bearers = None
                    if name == "api-key read":
                        # A route may outrun the yardstick; none outruns the server's cheapest route.
                        ceiling = max([base["rps"]] + [x["rps"] for r in routes for x in rows[r[0]]])
                        bearers = ks.for_load(ceiling, args.duration, pth)
                    r = loaded(pid, port, pth, lua(m, hdrs, bdy, bearers), args, work)
                    r["ratio"] = r["rps"] / base["rps"]
                    rows[label].append(r)
                    if r["non2xx"] or r["total"] == 0:
                        broken.add(label)
        print(f"{'route':<20}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'cpu us':>9}{'ratio':>8}")
        for name, runs in rows.items():
            m = {k: median([x[k] for x in runs]) for k in ("rps", "p50", "p99", "cpu_us", "ratio")}
            line = f"{name:<20}{m['rps']:>10.0f}{m['p50']:>9.2f}{m['p99']:>9.2f}{m['cpu_us']:>9.0f}{m['ratio']:>8.0%}"
            if args.rounds > 1 and name != "yardstick":
                line += "  ratios " + " ".join(f"{x['ratio']:.0%}" for x in runs)
            bad = sum(x["non2xx"] for x in runs)
            errors = [x["errors"] for x in runs if x["errors"]]
            print(line + (f"  non-2xx {bad}" if bad else "") + (f"  {errors[-1]}" if errors else ""))
        print(f"server resident memory: {rss_kib(vs.pid) // 1024} MiB")
        if broken:
            print(answers_logged(work))
            fail("routes answered errors under load: " + ", ".join(sorted(broken)))
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


def instructions(args):
    """The server's user-space instructions per request of each route, under callgrind: the
    same count on a busy machine as on an idle one, so a change's cost shows without noise."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_control"):
        fail("valgrind is not installed")
    work = tempfile.mkdtemp(prefix="velmora-bench-http-")
    out = os.path.join(work, "callgrind.out")
    vs, port = start_velmora(args.velmora, work, ("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out))
    try:
        routes, keys = fixture(port)
        print(f"{'route':<20}{'k instructions/request':>24}")
        for name, method, path, headers, body in routes:
            # The key route takes the next key each request, as under load (a key's limit is per minute).
            bearers = keys.for_load(args.callgrind + 20, 1, path) if name == "api-key read" else None
            def send(n):
                h = dict(headers, Authorization="Bearer " + bearers[n % len(bearers)]) if bearers else headers
                c.request(method, path, body=body, headers=h)
            c = http.client.HTTPConnection(HOST, port, timeout=120)
            for n in range(20):  # caches and statements warm
                send(n)
                c.getresponse().read()
            subprocess.run(["callgrind_control", "-z", str(vs.pid)], capture_output=True, check=True)
            before = set(os.listdir(work))
            statuses = set()
            for n in range(args.callgrind):
                send(n)
                r = c.getresponse()
                r.read()
                statuses.add(r.status)
            subprocess.run(["callgrind_control", "-d", str(vs.pid)], capture_output=True, check=True)
            c.close()
            dumps = []
            deadline = time.time() + 30
            while not dumps and time.time() < deadline:
                time.sleep(0.2)
                dumps = [f for f in set(os.listdir(work)) - before if f.startswith("callgrind.out")]
            if not dumps:
                fail("callgrind wrote no counts")
            text = open(os.path.join(work, max(dumps, key=lambda f: os.path.getmtime(os.path.join(work, f))))).read()
            total = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.M)
            codes = ",".join(str(x) for x in sorted(statuses))
            print(f"{name:<20}{int(total.group(1)) / args.callgrind / 1000:>24.1f}  (status {codes})", flush=True)
    finally:
        stop(vs, 60)
        shutil.rmtree(work, ignore_errors=True)


def soak(port, route, args, work, pid):
    name, method, path, headers, body = route
    script = lua(method, headers, body)
    done, first = 0, None
    print(f"soak: {name}, {args.soak} million requests")
    while done < args.soak * 1_000_000:
        r = wrk(port, path, script, args, work)
        done += r["total"]
        kib = rss_kib(pid)
        if first is None and done >= 1_000_000:
            first = kib
        print(f"{done / 1e6:8.2f} M requests  {r['rps']:8.0f} req/s  p99 {r['p99']:.2f} ms  rss {kib / 1024:.1f} MiB",
              flush=True)
    last = rss_kib(pid)
    if first:
        print(f"rss after the first million {first / 1024:.1f} MiB, at the end {last / 1024:.1f} MiB "
              f"({(last - first) / first:+.1%})")


if __name__ == "__main__":
    main()
