#!/usr/bin/env python3
"""Several `velmora serve` processes on one PostgreSQL database, as a host of many establishments
runs them behind a proxy. A throw-away PostgreSQL cluster (durable: fsync and synchronous commit on,
as a host runs it; --no-fsync turns both off) gets one database seeded over HTTP with 64
establishments, each with an active season, a map of 40 umbrellas, a pack sold at the desk and
online with its price, and a customer; plus one more establishment for the public site. For 1, 2
and 4 servers (a fresh copy of that database each time; the same secret key, listen ports of their
own) it measures:

- desk creations a second: 64 clients (wrk connections, spread evenly over the servers) creating
  one-day bookings in turn in all 64 establishments, each request on a spot and day of its own;
- outbox events drained a second: a second burst as long as the first, made while a claim of the
  bench's own holds every establishment's events (so nothing is dispatched and every server starts
  from the same backlog), then the hold lifted with no load on, until the backlog emptied or the
  window ended; the rate is that of the middle 80 % of the events dispatched, by their dispatch
  times;
- the public site's creation budget: public creations fired at one establishment through every
  server at once, each from a client address of its own (through the trusted proxy address), until
  every server refuses; the answers that are not 429 are counted against the per-minute budget.

Prints one row per server count (with --against, the older binary's row right after it, on a
database it seeded itself). Everything stays on 127.0.0.1 and stops by itself."""
import argparse
import base64
import datetime
import glob
import http.client
import importlib.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True
_http = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http")
sys.path.insert(0, _http)
# The HTTP benchmark's client, wrk parsing and log summary, under a name of its own.
_spec = importlib.util.spec_from_file_location("httpbench", os.path.join(_http, "run.py"))
httpbench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(httpbench)

HOST = "127.0.0.1"
EMAIL = "bench@example.com"
PASSWORD = "bench-password-not-secret-42"
SPOTS = 40
BOOKABLE_DAYS = 100  # from the day after tomorrow: inside the booking rules' 120-day lead time


def fail(msg):
    print("bench.multiserver: " + msg, file=sys.stderr)
    sys.exit(1)


httpbench.fail = fail  # the borrowed client's failures under this benchmark's name


def free_port(low=20000, high=32000):
    """A loopback port below the outgoing-connection range, free at the time of asking."""
    for _ in range(200):
        port = low + int.from_bytes(os.urandom(2), "little") % (high - low)
        with socket.socket() as s:
            try:
                s.bind((HOST, port))
                return port
            except OSError:
                continue
    fail("no free port for PostgreSQL")


class Postgres:
    """A throw-away cluster on a loopback port, as scripts/pg starts one for the tests."""

    def __init__(self, durable):
        dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: int(re.sub(r"\D", "", d) or 0))
        if not dirs:
            fail("PostgreSQL server binaries not found (scripts/setup installs them)")
        self.bin = dirs[-1]
        self.dir = tempfile.mkdtemp(prefix="velmora-bench-pg-")
        self.run_as = []
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self.run_as = ["runuser", "-u", "postgres", "--"]
        self.port = free_port()
        data = os.path.join(self.dir, "data")
        self._run("initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8")
        opts = f"-c listen_addresses={HOST} -p {self.port} -k {self.dir} -c max_connections=400"
        if not durable:
            opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
        self._run("pg_ctl", "-D", data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60", "-o", opts,
                  "start")
        self.version = self.sql("postgres", "SHOW server_version").split()[0]

    def _run(self, tool, *args):
        r = subprocess.run([*self.run_as, os.path.join(self.bin, tool), *args], capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"{tool}: {r.stdout[-1000:]}{r.stderr[-1000:]}")
        return r.stdout

    def url(self, db):
        return f"postgres://postgres@{HOST}:{self.port}/{db}?sslmode=disable"

    def sql(self, db, query):
        r = subprocess.run(["psql", "-h", HOST, "-p", str(self.port), "-U", "postgres", "-d", db, "-Atqc", query],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"psql {query!r}: {r.stderr[-1000:]}")
        return r.stdout.strip()

    def create(self, db, template=None):
        self._run("createdb", "-h", HOST, "-p", str(self.port), "-U", "postgres", *(["-T", template] if template else []),
                  db)

    def drop(self, db):
        self._run("dropdb", "-h", HOST, "-p", str(self.port), "-U", "postgres", db)

    def stop(self):
        subprocess.run([*self.run_as, os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-m",
                        "immediate", "stop"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """One `velmora serve` on the shared database, with a data folder (and log) of its own."""

    def __init__(self, binary, work, name, url, secret, extra_env=()):
        self.data = os.path.join(work, name)
        os.mkdir(self.data)
        env = {k: v for k, v in os.environ.items() if not (k.startswith("VELMORA_") or k == "DATABASE_URL")}
        env.update({
            "DATABASE_URL": url,
            "VELMORA_SECRET_KEY": secret,
            "VELMORA_DATA_DIR": self.data,
            "VELMORA_ADDR": f"{HOST}:0",
            # Every server answers for the proxy's one public address and believes its X-Forwarded-For.
            "VELMORA_BASE_URL": "http://127.0.0.1:8080",
            "VELMORA_TRUSTED_PROXIES": "127.0.0.1/32",
            "VELMORA_DEV": "true",
            "VELMORA_BOOTSTRAP_OWNER_EMAIL": EMAIL,
            "VELMORA_BOOTSTRAP_OWNER_NAME": "Bench Owner",
            "VELMORA_BOOTSTRAP_OWNER_ORG": "Bench",
            "VELMORA_ADMIN_PASSWORD": PASSWORD,
            "VELMORA_LOG_LEVEL": "info",
        })
        env.update(kv.split("=", 1) for kv in extra_env)
        self.log = os.path.join(self.data, "server.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([binary, "serve"], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.port = None

    def wait_listening(self, deadline):
        while time.time() < deadline:
            if self.proc.poll() is not None:
                fail("velmora serve ended: " + open(self.log, errors="replace").read()[-2000:])
            m = re.search(r"velmora listening.*?127\.0\.0\.1:(\d+)", open(self.log, errors="replace").read())
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        fail("velmora serve did not listen in time: " + open(self.log, errors="replace").read()[-2000:])


def start_servers(binary, work, count, url, secret, tag, extra_env=()):
    servers = [Server(binary, work, f"{tag}-{i}", url, secret, extra_env) for i in range(count)]
    deadline = time.time() + 120
    for s in servers:
        s.wait_listening(deadline)
    return servers


def stop_servers(servers):
    for s in servers:
        s.proc.send_signal(signal.SIGTERM)
    for s in servers:
        try:
            s.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            s.proc.kill()
            s.proc.wait()


def sign_in(port):
    c = httpbench.Client(port)
    c.want(200, "POST", "/api/admin/v1/auth/login", {"email": EMAIL, "password": PASSWORD})
    if "velmora_csrf" not in c.cookies:
        c.want(200, "GET", "/api/admin/v1/auth/me")
    return c, {"X-CSRF-Token": c.cookies["velmora_csrf"]}


def seed_establishment(port, cookies, csrf, i, first_day):
    """An establishment the desk and the public site can book: active seasons over the bookable days, a map
    of SPOTS umbrellas in one zone, the pack "std" at 25 euro a day at the desk and online, the online
    booking flow on, one customer with an e-mail address."""
    c = httpbench.Client(port)
    c.cookies = dict(cookies)

    def want(status, method, path, body=None, headers=None):
        return c.want(status, method, path, body, dict(csrf, **(headers or {})))

    slug = f"lido-{i:02d}"
    est = want(201, "POST", "/api/admin/v1/establishments", {"name": f"Lido {i:02d}", "slug": slug})
    api = f"/api/admin/v1/establishments/{est['id']}"
    years = sorted({first_day.year, (first_day + datetime.timedelta(days=BOOKABLE_DAYS)).year})
    seasons = [want(201, "POST", api + "/seasons", {"year": y, "opens_on": f"{y}-01-01", "closes_on": f"{y}-12-31",
                                                    "status": "active"})["id"] for y in years]
    drawing = {"name": {"it": "Spiaggia"}, "width": 800, "height": 400, "grid_size": 10, "sea_side": "top"}
    map_id = want(201, "POST", api + "/maps", drawing)["map"]["id"]
    zone = want(201, "POST", api + "/zones", {"map_id": map_id, "code": "front", "name": {"it": "Prima fila"},
                                              "assignment_mode": "seat", "price_category": "std"})["id"]
    spots = [{"zone_id": zone, "label": f"A{n + 1}", "kind": "umbrella", "x": 10 + (n % 20) * 35,
              "y": 10 + (n // 20) * 40, "shape": {"type": "circle", "w": 20, "h": 20}} for n in range(SPOTS)]
    status, _ = c.call("GET", api + "/maps/" + map_id)
    if status != 200:
        fail(f"GET {api}/maps/{map_id}: {status}")
    etag = c.etag
    saved = want(200, "PUT", api + "/maps/" + map_id, {"map": drawing, "spots": spots, "decorations": []},
                 {"If-Match": etag})
    want(201, "POST", api + "/components", {"code": "ombrellone", "name": {"it": "Ombrellone"}, "tracked": False})
    pack = want(201, "POST", api + "/packs", {"code": "std", "name": {"it": "Ombrellone e due lettini"},
                                              "composition": {"ombrellone": 1}, "allowed_formulas": ["day"],
                                              "channels": ["desk", "online"], "vat_rate_bp": 2200})["id"]
    for season in seasons:
        want(201, "POST", api + "/price-rules", {"season_id": season, "name": "Base", "target_type": "pack",
                                                 "target_ids": [pack], "stage": "base", "conditions": {},
                                                 "action": {"type": "set", "amount": 2500}})
    customer = want(201, "POST", api + "/customers", {"first_name": "Anna", "last_name": f"Bianchi {i}",
                                                      "email": f"anna{i}@example.com"})["id"]
    c.call("GET", api + "/online-settings")
    want(200, "PUT", api + "/online-settings",
         {"booking_enabled": True, "allowed_embed_origins": [], "theme": {},
          "flow": {"formulas": ["day"], "slots": ["FULL"], "promo_codes_enabled": False, "require_phone": False,
                   "show_rate_periods": False}},
         {"If-Match": c.etag})
    return {"id": est["id"], "slug": slug, "zone": zone, "pack": pack, "customer": customer,
            "spots": [s["id"] for s in saved["spots"]]}




def pending(pg, db):
    return int(pg.sql(db, "SELECT count(*) FROM outbox_events WHERE dispatched_at IS NULL"))


def seed(pg, db, binary, work, secret, count, first_day):
    """The seeded database, left with no pending event; the establishments for the desk and the one
    of the public site."""
    pg.create(db)
    servers = start_servers(binary, work, 1, pg.url(db), secret, db)
    try:
        owner, csrf = sign_in(servers[0].port)
        with ThreadPoolExecutor(8) as pool:
            made = list(pool.map(lambda i: seed_establishment(servers[0].port, owner.cookies, csrf, i, first_day),
                                 range(count + 1)))
        deadline = time.time() + 120
        while pending(pg, db) and time.time() < deadline:
            time.sleep(0.2)
    finally:
        stop_servers(servers)
    return made[:count], made[count]


LUA = r"""
local ests = @ESTS@
local prefix, day0, days = @PREFIX@, @DAY0@, @DAYS@
local headers = {["Content-Type"] = "application/json", ["Cookie"] = @COOKIE@, ["X-CSRF-Token"] = @CSRF@}
local started = 0
function setup(thread) thread:set("stream", @FIRST@ + started) started = started + 1 end
function init(args) n = 0 end
function request()
  local e = ests[(n + stream) % #ests + 1]
  local k = math.floor(n / #ests)
  local spot = e.spots[k % #e.spots + 1]
  local day = os.date("!%Y-%m-%d", day0 + 86400 * (stream * days + @SHIFT@ + math.floor(k / #e.spots)))
  n = n + 1
  headers["Idempotency-Key"] = prefix .. string.format("%02d-%09d", stream, n)
  local body = string.format('{"customer_id":"%s","starts_on":"%s","ends_on":"%s","slots":"FULL","formula":"day",'
    .. '"lines":[{"pack_id":"%s","zone_id":"%s","spot_id":"%s"}]}', e.customer, day, day, e.pack, e.zone, spot)
  return wrk.format("POST", "/api/admin/v1/establishments/" .. e.id .. "/bookings", headers, body)
end
"""


def lua_creations(ests, cookies, csrf, first_stream, prefix, first_day, days, shift):
    def q(s):
        return json.dumps(s)
    table = "{" + ",".join(
        "{id=%s,pack=%s,zone=%s,customer=%s,spots={%s}}" % (q(e["id"]), q(e["pack"]), q(e["zone"]), q(e["customer"]),
                                                            ",".join(q(s) for s in e["spots"]))
        for e in ests) + "}"
    day0 = int(datetime.datetime(first_day.year, first_day.month, first_day.day, 12,
                                 tzinfo=datetime.timezone.utc).timestamp())
    cookie = "; ".join(f"{k}={v}" for k, v in cookies.items())
    fill = {"ESTS": table, "PREFIX": q(prefix), "DAY0": str(day0), "DAYS": str(days),
            "COOKIE": q(cookie), "CSRF": q(csrf), "FIRST": str(first_stream), "SHIFT": str(shift)}
    return re.sub(r"@([A-Z0-9]+)@", lambda m: fill[m.group(1)], LUA)


def creations(servers, ests, cookies, csrf, clients, seconds, prefix, first_day, work, count_bookings, later=False):
    """wrk against every server at once, clients spread evenly; creations a second over all. A later
    burst books the second half of each stream's days, clear of the first burst's."""
    before = count_bookings()
    per = [clients // len(servers) + (i < clients % len(servers)) for i in range(len(servers))]
    threads = max(1, 4 // len(servers))
    days = BOOKABLE_DAYS // (threads * len(servers))  # each wrk thread books days of its own
    runs = []
    for i, (s, conns) in enumerate(zip(servers, per)):
        script = os.path.join(work, f"{prefix}-{i}.lua")
        with open(script, "w") as f:
            f.write(lua_creations(ests, cookies, csrf, i * threads, prefix, first_day, days, days // 2 if later else 0))
        cmd = ["wrk", f"-t{min(threads, conns)}", f"-c{conns}", f"-d{seconds}s", "--timeout", "30s", "--latency", "-s",
               script, f"http://{HOST}:{s.port}/"]
        runs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    outputs = [p.communicate(timeout=seconds + 90)[0] for p in runs]
    for out in outputs:
        if ".lua:" in out:  # wrk loads GET / instead of a script it could not run
            fail("wrk script: " + out)
    results = [httpbench.wrk_figures(out) for out in outputs]
    answered = sum(r["total"] - r["non2xx"] for r in results)
    # Bookings counted in the database, so an answer that made none never counts as a creation.
    made = count_bookings() - before
    return {"rate": made / seconds, "made": made, "unmade": max(0, answered - made),
            "refused": sum(r["non2xx"] for r in results),
            "errors": "; ".join(r["errors"] for r in results if r["errors"]),
            "p50": sum(r["p50"] for r in results) / len(results), "p99": max(r["p99"] for r in results)}


HOLD = "bench.hold"


def hold(pg, db):
    """A live claim on one pending event of every establishment, which keeps every dispatcher off
    the establishment's events. (A build that does not claim by establishment dispatches these
    events like any other, and never holds anything; one older still has no claims at all.)"""
    if not pg.sql(db, "SELECT 1 FROM information_schema.columns WHERE table_name = 'outbox_events' AND "
                      "column_name = 'claimed_until'"):
        return
    pg.sql(db, "INSERT INTO outbox_events (id, establishment_id, type, payload, version, occurred_at, created_at, "
               f"test, claimed_until) SELECT gen_random_uuid(), id, '{HOLD}', '{{}}', 1, now(), now(), false, "
               "now() + interval '1 day' FROM establishments")


def settled(pg, db, seconds):
    """Waits up to that long until nothing is pending; whether it came to that."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        if pg.sql(db, "SELECT NOT EXISTS (SELECT 1 FROM outbox_events WHERE dispatched_at IS NULL)") == "t":
            return True
        time.sleep(0.1)
    return False


def drain(pg, db, seconds):
    """Lifts the hold and waits until the backlog empties (or the window ends); the backlog at the
    start and events dispatched a second, from the events' own dispatch times: the middle 80 % of
    those dispatched, so that neither the servers' first wake-up nor the last few batches weigh.
    The outbox is only asked whether anything is pending, every 100 ms: a count of the backlog
    while it drains would load the database it measures."""
    backlog = pending(pg, db)
    lifted = pg.sql(db, "SELECT now()")
    pg.sql(db, f"DELETE FROM outbox_events WHERE type = '{HOLD}'")
    emptied = settled(pg, db, seconds)
    n, span = pg.sql(db, "SELECT count(*), COALESCE(EXTRACT(EPOCH FROM percentile_disc(0.9) WITHIN GROUP (ORDER BY "
                         "dispatched_at) - percentile_disc(0.1) WITHIN GROUP (ORDER BY dispatched_at)), 0) FROM "
                         f"outbox_events WHERE dispatched_at >= '{lifted}'").split("|")
    n, span = int(n), float(span)
    return {"backlog": backlog, "rate": 0.8 * n / span if span > 0 else 0.0, "emptied": emptied}


def budget(servers, est, first_day, per_server, limit_seconds):
    """Public creations at one establishment through every server at once, each from an address of
    its own, until every server has refused repeatedly; the answers by status."""
    # A budget counted by clock minute would give two minutes' worth across a boundary.
    second = datetime.datetime.now().second
    if second > 48:
        time.sleep(61 - second)
    lock = threading.Lock()
    counts = {}
    state = {"n": 0}
    path = f"/api/public/v1/{est['slug']}/bookings"
    deadline = time.monotonic() + limit_seconds

    def next_index():
        with lock:
            state["n"] += 1
            return state["n"]

    def client(server, refusals):
        conn = http.client.HTTPConnection(HOST, server.port, timeout=30)
        while time.monotonic() < deadline:
            with lock:
                if refusals[0] >= 20:
                    break
            i = next_index()
            day = (first_day + datetime.timedelta(days=i // len(est["spots"]))).isoformat()
            body = json.dumps({"starts_on": day, "ends_on": day, "slots": "FULL", "formula": "day",
                               "lines": [{"pack_id": est["pack"], "spot_id": est["spots"][i % len(est["spots"])]}]})
            addr = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"
            try:
                conn.request("POST", path, body=body,
                             headers={"Content-Type": "application/json", "X-Forwarded-For": addr})
                r = conn.getresponse()
                r.read()
                status = r.status
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection(HOST, server.port, timeout=30)
                status = "connection error"
            with lock:
                counts[status] = counts.get(status, 0) + 1
                refusals[0] = refusals[0] + 1 if status == 429 else refusals[0]
        conn.close()

    workers = []
    for s in servers:
        refusals = [0]
        for _ in range(per_server):
            workers.append(threading.Thread(target=client, args=(s, refusals)))
    t0 = time.monotonic()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    counts["seconds"] = time.monotonic() - t0
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--velmora", required=True, help="the velmora binary (a release build for figures)")
    ap.add_argument("--servers", default="1,2,4", help="server counts to run, comma-separated")
    ap.add_argument("--establishments", type=int, default=64)
    ap.add_argument("--clients", type=int, default=64, help="desk clients over all servers")
    ap.add_argument("--seconds", type=int, default=10, help="length of the desk creations")
    ap.add_argument("--drain-seconds", type=int, default=15, help="longest watch of the outbox after them")
    ap.add_argument("--against", help="an older velmora binary run right after the new one, server count by count")
    ap.add_argument("--no-fsync", action="store_true", help="PostgreSQL without fsync and synchronous commit")
    ap.add_argument("--env", action="append", default=[], metavar="KEY=VALUE",
                    help="a configuration key for every measured server (VELMORA_WORKERS=32, ...); repeatable")
    ap.add_argument("--quick", action="store_true", help="a short run on fewer establishments (the suite's)")
    args = ap.parse_args()
    if args.quick:
        # The public budget is measured with the most servers only.
        args.establishments, args.clients, args.seconds, args.drain_seconds = 16, 16, 2, 2
        args.no_fsync = True
    counts = [int(x) for x in args.servers.split(",")]
    for kv in args.env:
        if not re.fullmatch(r"VELMORA_[A-Z0-9_]+=.*", kv):
            fail(f"--env {kv!r}: not VELMORA_KEY=VALUE")
    if not shutil.which("wrk"):
        fail("wrk is not installed (scripts/setup installs it)")
    if not shutil.which("psql"):
        fail("psql is not installed (scripts/setup installs PostgreSQL)")

    first_day = datetime.date.today() + datetime.timedelta(days=2)  # clear of same-day rules
    secret = base64.b64encode(os.urandom(32)).decode()
    work = tempfile.mkdtemp(prefix="velmora-bench-multiserver-")
    binaries = [("", args.velmora)] + ([(" (old)", args.against)] if args.against else [])
    pg = None
    try:
        pg = Postgres(durable=not args.no_fsync)
        t = time.monotonic()
        seeds = {label: (f"seed{i}", *seed(pg, f"seed{i}", binary, work, secret, args.establishments, first_day))
                 for i, (label, binary) in enumerate(binaries)}
        print(f"PostgreSQL {pg.version} ({'no fsync' if args.no_fsync else 'fsync and synchronous commit on'}); "
              f"{args.establishments} establishments of {SPOTS} spots seeded in {time.monotonic() - t:.1f} s; "
              f"{args.clients} desk clients for {args.seconds} s, then the outbox watched for up to "
              f"{args.drain_seconds} s; load {os.getloadavg()[0]:.1f}"
              f"{'; ' + ' '.join(args.env) if args.env else ''}", flush=True)
        print(f"{'servers':<13}{'creations/s':>11}{'p50 ms':>9}{'p99 ms':>9}{'backlog':>9}{'drain/s':>10}"
              f"{'public ok':>11}{'429':>6}{'in s':>6}", flush=True)
        for n in counts:
            # The older binary right after the newer one, each on a copy of its own seeded database.
            for label, binary in binaries:
                print(configuration(pg, binary, work, secret, n, seeds[label], first_day, args, label,
                                    not args.quick or n == max(counts)), flush=True)
        print("creations/s: desk bookings made a second; backlog: outbox events pending after a second burst made "
              "with dispatch held; drain/s: events dispatched a second once the hold was lifted (the middle 80 % of them by "
              "dispatch time), until the backlog "
              "emptied (+: the window ended first); public ok: "
              "public creations at one establishment through all servers that were not refused (429) "
              "within one minute; in s: how long those took")
    finally:
        if pg:
            pg.stop()
        shutil.rmtree(work, ignore_errors=True)


def configuration(pg, binary, work, secret, n, seeded, first_day, args, label, with_budget):
    """n servers on a fresh copy of the seeded database: the row of figures."""
    template, ests, site = seeded
    db = f"{template}_run{n}"
    pg.create(db, template=template)
    servers = start_servers(binary, work, n, pg.url(db), secret, db, args.env)
    try:
        owner, csrf = sign_in(servers[0].port)
        c = creations(servers, ests, owner.cookies, csrf["X-CSRF-Token"], args.clients, args.seconds, f"{db}-",
                      first_day, work, lambda: int(pg.sql(db, "SELECT count(*) FROM bookings")))
        # The statistics a host's database has of its outbox: taken while it kept up, so that next to
        # nothing is pending in them, as autovacuum leaves them on a copy or a host alike.
        settled(pg, db, 60)
        pg.sql(db, "ANALYZE outbox_events")
        hold(pg, db)
        later = creations(servers, ests, owner.cookies, csrf["X-CSRF-Token"], args.clients, args.seconds, f"{db}-b-",
                          first_day, work, lambda: int(pg.sql(db, "SELECT count(*) FROM bookings")), later=True)
        d = drain(pg, db, args.drain_seconds)
        drained = f"{d['rate']:.0f}{'' if d['emptied'] else '+'}"
        line = (f"{str(n) + label:<13}{c['rate']:>11.0f}{c['p50']:>9.1f}{c['p99']:>9.1f}{d['backlog']:>9}"
                f"{drained:>10}")
        b = {}
        if with_budget:
            b = budget(servers, site, first_day, 8, 20)
            ok = sum(v for k, v in b.items() if k not in (429, "seconds"))
            line += f"{ok:>11}{b.get(429, 0):>6}{b['seconds']:>6.1f}"
        broken = []
        for burst in (c, later):
            if burst["refused"] or burst["errors"] or burst["unmade"] or not burst["made"]:
                line += (f"  ERROR desk answers not 2xx: {burst['refused']}, 2xx without a booking: "
                         f"{burst['unmade']} {burst['errors']}")
                broken.append(f"desk creations with {n} servers")
                break
        odd = {k: v for k, v in b.items() if k not in (201, 429, "seconds")}
        if odd:
            line += f"  ERROR public answers {odd}"
            broken.append(f"public creations with {n} servers")
        if broken:
            print(line)
            for s in servers:
                print(httpbench.answers_logged(s.data))
            fail("answers that were neither a creation nor a refusal of the budget: " + ", ".join(broken))
        return line
    finally:
        stop_servers(servers)
        pg.drop(db)


if __name__ == "__main__":
    main()
