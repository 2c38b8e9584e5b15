"""Command line of the stand-in service."""

import argparse
import asyncio
import json
import logging
import os
import signal
import socket
import ssl
import sys

from aiohttp import web

from .app import Config, build_app
from .codes import ApiError
from .store import Store

# Requests still running at a stop (delayed answers of tests) are not waited for long.
SHUTDOWN_TIMEOUT = 0.5


def parse_args(argv):
    p = argparse.ArgumentParser(prog="serve", description="Stand-in cloud-disk service.")
    p.add_argument("--data", required=True, help="data directory (created when missing)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--https", nargs=2, metavar=("CERT", "KEY"),
                   help="serve HTTPS with this PEM certificate (chain) and key")
    p.add_argument("--http-port", type=int, default=None,
                   help="with --https: also serve plain HTTP on this port (0 picks one), "
                        "for the platform configuration that clients fetch over HTTP")
    p.add_argument("--seed", help="JSON file with users (and configuration overrides)")
    p.add_argument("--admin", action="store_true", help="enable the test-only admin interface")
    p.add_argument("--token-lifetime", type=int, default=7200, help="seconds a token lives")
    p.add_argument("--crypto", type=int, default=0, help="crypto type announced by server info")
    return p.parse_args(argv)


def load_seed(path, store, config):
    with open(path, "rb") as f:
        seed = json.loads(f.read().decode("utf-8"))
    if isinstance(seed, list):
        seed = {"users": seed}
    for domain in seed.get("domains", []):
        store.ensure_domain(domain["ident"], domain.get("name"))
    for user in seed.get("users", []):
        domain = user.get("domain") or user.get("domain_ident")
        existing = store.domain_by_ident(domain)
        if existing and store.user_by_name(existing["domain_id"], user["user_name"]):
            continue
        store.create_user(domain, user["user_name"], user["password"],
                          email=user.get("email", ""), mobile=user.get("mobile", ""),
                          staff_name=user.get("staff_name", ""),
                          is_superuser=user.get("is_superuser", 0), dept_id=user.get("dept_id", 1),
                          quota=user.get("quota", 10 * 1024 ** 3), locked=user.get("locked", 0),
                          device_id=user.get("device_id", ""),
                          domain_name=user.get("domain_name"))
    config.platform_overrides.update(seed.get("platform", {}))
    config.server_info_overrides.update(seed.get("server_info", {}))


def bind(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def run(args):
    main_sock = bind(args.host, args.port)
    plain_sock = bind(args.host, args.http_port) if args.https and args.http_port is not None else None
    config = Config(host=args.host, port=main_sock.getsockname()[1], https=bool(args.https),
                    plain_port=plain_sock.getsockname()[1] if plain_sock else None,
                    admin=args.admin, token_lifetime=args.token_lifetime, crypto=args.crypto)
    store = Store(args.data, token_lifetime=args.token_lifetime)
    if args.seed:
        load_seed(args.seed, store, config)
    app = build_app(store, config)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    ssl_context = None
    if args.https:
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(args.https[0], args.https[1])
    await web.SockSite(runner, main_sock, ssl_context=ssl_context,
                       shutdown_timeout=SHUTDOWN_TIMEOUT).start()
    if plain_sock is not None:
        await web.SockSite(runner, plain_sock, shutdown_timeout=SHUTDOWN_TIMEOUT).start()
    print("LISTENING %d" % config.port, flush=True)
    if plain_sock is not None:
        print("LISTENING_HTTP %d" % config.plain_port, flush=True)
    print("READY", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()          # the application's clean-up closes the store


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    os.makedirs(args.data, exist_ok=True)
    logging.basicConfig(filename=os.path.join(args.data, "service.log"), level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(message)s")
    try:
        asyncio.run(run(args))
    except (OSError, ValueError, KeyError, ApiError, ssl.SSLError) as exc:
        print("serve: cannot start: %s" % (getattr(exc, "message", None) or exc), file=sys.stderr)
        return 2
    return 0
