#!/usr/bin/python3
"""A loopback SMTP server for the mail tests (python3-aiosmtpd).

Prints its port on the first line of standard output, then appends one JSON line per event to
--log: {"event": "auth", "tls": ..., "user": ...} and {"event": "message", "tls": ..., "auth":
..., "mail_from": ..., "rcpt": [...], "file": ...} (the data is written to its own file beside
the log). Runs until standard input closes.

--reply ADDR=CODE:TEXT answers RCPT TO for that address with the code; --starttls CERT KEY
offers STARTTLS, --implicit-tls CERT KEY speaks TLS from the first byte; --auth USER:PASS
accepts PLAIN with those credentials (and records any attempt, in clear or not).
"""
import argparse
import asyncio
import json
import os
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--log", required=True)
    ap.add_argument("--reply", action="append", default=[])
    ap.add_argument("--starttls", nargs=2)
    ap.add_argument("--implicit-tls", nargs=2)
    ap.add_argument("--auth")
    ap.add_argument("--greeting-delay", type=float, default=0)
    args = ap.parse_args()

    replies = {}
    for r in args.reply:
        addr, _, rest = r.partition("=")
        replies[addr.lower()] = rest.replace(":", " ", 1)

    lock = threading.Lock()
    count = [0]

    def record(obj):
        with lock:
            with open(args.log, "a") as f:
                f.write(json.dumps(obj) + "\n")

    def encrypted(server, session):
        return session.ssl is not None or server.transport.get_extra_info("sslcontext") is not None

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.lower() in replies:
                return replies[address.lower()]
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with lock:
                count[0] += 1
                n = count[0]
            path = "%s.%d.eml" % (args.log, n)
            with open(path, "wb") as f:
                f.write(envelope.original_content or envelope.content)
            record({"event": "message", "tls": encrypted(server, session),
                    "auth": session.auth_data if session.authenticated else None,
                    "mail_from": envelope.mail_from, "rcpt": envelope.rcpt_tos, "file": path})
            return "250 Message accepted for delivery"

    def authenticator(server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode() if isinstance(auth_data, LoginPassword) else None
        password = auth_data.password.decode() if isinstance(auth_data, LoginPassword) else None
        record({"event": "auth", "tls": encrypted(server, session), "user": user})
        ok = args.auth is not None and "%s:%s" % (user, password) == args.auth
        return AuthResult(success=ok, handled=False, auth_data=user)

    def tls_context(pair):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pair[0], pair[1])
        return ctx

    starttls = tls_context(args.starttls) if args.starttls else None
    implicit = tls_context(args.implicit_tls) if args.implicit_tls else None

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    class Slow(SMTP):
        async def _handle_client(self):
            if args.greeting_delay:
                await asyncio.sleep(args.greeting_delay)
            await super()._handle_client()

    def factory():
        return Slow(Handler(), hostname="sink.test", tls_context=starttls, require_starttls=False,
                    auth_require_tls=False, authenticator=authenticator if args.auth else None,
                    auth_required=False, enable_SMTPUTF8=False)

    server = loop.run_until_complete(loop.create_server(factory, args.host, 0, ssl=implicit))
    print(server.sockets[0].getsockname()[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
