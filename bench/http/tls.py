#!/usr/bin/env python3
"""Load benchmark of the HTTP server over TLS: the same small answer over HTTP/1.1 (wrk, one
request at a time per connection) and over HTTP/2 (h2load, one stream at a time per connection),
64 loopback connections by default, against http_tls_server with a fresh self-signed certificate.
Prints requests/s, p50 and p99 for each. Everything stays on 127.0.0.1 and stops by itself."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HOST = "127.0.0.1"
UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def fail(msg):
    print("bench.http_tls: " + msg, file=sys.stderr)
    sys.exit(1)


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))] if v else float("nan")


def wrk(port, args):
    cmd = ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}s", "--latency",
           f"https://{HOST}:{port}/"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + 60).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not rps:
        fail("wrk: " + out)
    lat = {}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        lat[pct] = float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(rps.group(1)), "p50": lat["50"], "p99": lat["99"], "bad": int(bad.group(1)) if bad else 0}


def h2load_command(urls, threads, connections, duration, headers=None, method="GET", body_file=None, log=None):
    """h2load over the URLs in turn, one stream at a time per connection."""
    cmd = ["h2load", f"-t{threads}", f"-c{connections}", "-m1", f"-D{duration}"]
    for k, v in (headers or {}).items():
        cmd += ["-H", f"{k}: {v}"]
    if method != "GET":
        cmd += ["-H", f":method: {method}"]
    if body_file:
        cmd += ["-d", body_file]
    if log:
        cmd += ["--log-file", log]
    return cmd + list(urls)


def h2load_counts(out):
    """Requests/s and the answers that failed or were not 2xx, from h2load's summary."""
    rps = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    proto = re.search(r"Application protocol: (\S+)", out)
    done = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, \d+ succeeded, (\d+) failed, (\d+) errored", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not rps or not proto or proto.group(1) != "h2" or not done or not codes:
        fail("h2load: " + out)
    bad = int(done.group(3)) + int(done.group(4)) + sum(int(codes.group(i)) for i in (2, 3, 4))
    return {"rps": float(rps.group(1)), "total": int(done.group(2)), "bad": bad}


def h2load(port, args, work, path="/", headers=None, method="GET", body=None):
    log = os.path.join(work, "h2load.log")
    body_file = None
    if body is not None:
        body_file = os.path.join(work, "h2load.body")
        with open(body_file, "w") as f:
            f.write(body)
    cmd = h2load_command([f"https://{HOST}:{port}{path}"], args.threads, args.connections, args.duration,
                         headers, method, body_file, log)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + 60).stdout
    r = h2load_counts(out)
    # Each line: start (µs since the epoch), status, time to the answer (µs).
    times = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                times.append(int(parts[2]) / 1000.0)
    os.remove(log)
    r.update({"p50": percentile(times, 50), "p99": percentile(times, 99)})
    return r


def self_signed(work):
    """A fresh P-256 certificate for localhost: the paths of its certificate and key."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, help="the http_tls_server binary")
    ap.add_argument("--quick", action="store_true", help="a short run with few connections (the suite's)")
    ap.add_argument("--duration", type=int, default=10, help="seconds per protocol")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    if args.quick:
        args.duration, args.connections, args.threads = 1, 4, 1
    for tool in ("wrk", "h2load", "openssl"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (scripts/setup installs it)")
    with tempfile.TemporaryDirectory() as work:
        cert, key = self_signed(work)
        p = subprocess.Popen([args.server, cert, key], stdout=subprocess.PIPE, text=True)
        try:
            m = re.match(r"listening (\d+)", p.stdout.readline())
            if not m:
                fail("the server did not start")
            port = int(m.group(1))
            rows = {"HTTP/1.1 (wrk)": wrk(port, args), "HTTP/2 (h2load)": h2load(port, args, work)}
        finally:
            p.terminate()
            p.wait(timeout=10)
    print(f"{args.connections} connections, {args.duration} s each, over TLS")
    print(f"{'protocol':<18}{'req/s':>10}{'p50 ms':>10}{'p99 ms':>10}")
    for name, r in rows.items():
        print(f"{name:<18}{r['rps']:>10.0f}{r['p50']:>10.2f}{r['p99']:>10.2f}")
        if r["bad"]:
            fail(f"{name}: {r['bad']} answers were not 2xx")


if __name__ == "__main__":
    main()
