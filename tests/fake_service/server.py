#!/usr/bin/python3
"""Stand-in for the Kelvra service on 127.0.0.1: agent API, auth, documents, realtime, control.

    /usr/bin/python3 tests/fake_service/server.py --port 0 --port-file /tmp/port
    /usr/bin/python3 tests/fake_service/server.py --demo
"""

from __future__ import annotations

import argparse
import asyncio
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import agent_api  # noqa: E402
import control  # noqa: E402
import faults as faults_mod  # noqa: E402
import pairing_auth  # noqa: E402
from agent_api import reply  # noqa: E402
from realtime import PATH as REALTIME_PATH, Realtime  # noqa: E402
from state import DEFAULT_ANON_KEY, ServiceError, State  # noqa: E402


def _job_id_of(request: web.Request):
    job_id = request.match_info.get("job_id")
    if job_id is None and "name" in request.match_info:
        name = request.match_info["name"]
        job_id = name[:-4] if name.endswith(".pdf") else name
    return job_id


async def _guarded(handler, request: web.Request) -> web.StreamResponse:
    try:
        return await handler(request)
    except ServiceError as e:
        return reply(e.body(), e.status)


@web.middleware
async def middleware(request: web.Request, handler) -> web.StreamResponse:
    app = request.app
    if request.path.startswith(faults_mod.CONTROL_PREFIX):
        try:
            return await handler(request)
        except ServiceError as e:
            return reply(e.body(), e.status)
        except (ValueError, KeyError, TypeError) as e:
            return reply({"error": "bad_control_request", "message": repr(e)}, 400)
    raw = await request.read()
    request["raw_body"] = raw
    resource = request.match_info.route.resource
    endpoint = app["endpoints"].get(resource.canonical if resource is not None else None)
    if endpoint == "/auth/v1/token":
        endpoint += "?grant_type=" + request.query.get("grant_type", "")
    entry = app["log"].add_request(request, raw, endpoint)
    request["log_entry"] = entry
    fault = app["faults"].take(endpoint, _job_id_of(request), raw) if endpoint else None
    if fault is not None and endpoint == "realtime" and fault.action not in ("status", "drop"):
        request["ws_fault"] = fault  # shapes the websocket session instead of the HTTP answer
        fault = None
    try:
        if fault is None:
            resp = await _guarded(handler, request)
        else:
            resp = await faults_mod.apply(request, fault, lambda r: _guarded(handler, r))
    except faults_mod.Dropped:
        entry["status"] = "dropped"
        # The connection is already gone; end the request without writing anything.
        raise asyncio.CancelledError()
    except web.HTTPException as e:
        entry["status"] = e.status
        raise
    entry["status"] = resp.status
    return resp


def build_app(anon_key: str = DEFAULT_ANON_KEY) -> web.Application:
    app = web.Application(middlewares=[middleware], client_max_size=64 * 1024 * 1024)
    app["state"] = State(anon_key=anon_key)
    app["log"] = faults_mod.RequestLog()
    app["faults"] = faults_mod.Faults()
    app["realtime"] = rt = Realtime(app)
    app["state"].broadcast = lambda comp, event, payload: rt.broadcast(comp.topic, event, payload)
    app["endpoints"] = {}
    for method, path, handler, endpoint in (agent_api.routes() + pairing_auth.routes()
                                            + [("GET", REALTIME_PATH, rt.handler, "realtime")]):
        app.router.add_route(method, path, handler)
        app["endpoints"][path] = endpoint
    for method, path, handler in control.routes():
        app.router.add_route(method, path, handler)
    return app


async def start(app: web.Application, host: str = "127.0.0.1", port: int = 0,
                ssl_context: ssl.SSLContext | None = None) -> web.AppRunner:
    """Starts serving; sets the state's public address from the port actually bound."""
    runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port, ssl_context=ssl_context, shutdown_timeout=0.1)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    scheme = "https" if ssl_context else "http"
    app["state"].public_base = f"{scheme}://{host}:{bound}"
    app["state"].port = bound
    return runner


def tls_context(cert: str, key: str) -> ssl.SSLContext:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    return ctx


def _write_port_file(path: str, port: int) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


def exit_with_parent() -> None:
    """Ask Linux to send SIGTERM when the thread that started us ends (no orphan servers)."""
    import ctypes
    import signal
    parent = os.getppid()
    pr_set_pdeathsig = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM)
    if os.getppid() != parent:  # the parent was gone already
        sys.exit(0)


async def main_async(args) -> None:
    if args.exit_with_parent:
        exit_with_parent()
    app = build_app(args.anon_key)
    ctx = None
    if args.tls_dir:
        import certs
        args.tls_cert, args.tls_key = certs.make_self_signed(args.tls_dir)
    if args.tls_cert:
        ctx = tls_context(args.tls_cert, args.tls_key)
    runner = await start(app, "127.0.0.1", args.port, ctx)
    if args.port_file:
        _write_port_file(args.port_file, app["state"].port)
    print(app["state"].port, flush=True)
    demo_task = None
    if args.demo:
        import demo
        demo_task = asyncio.ensure_future(demo.run(app, args.demo_interval))
    else:
        print(f"fake Kelvra service on {app['state'].public_base}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    import signal
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    if demo_task:
        demo_task.cancel()
    await runner.cleanup()


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 lets the system choose")
    ap.add_argument("--port-file", help="write the bound port to this file (atomically)")
    ap.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    ap.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    ap.add_argument("--tls-dir", help="serve HTTPS with a self-signed certificate made in this folder")
    ap.add_argument("--anon-key", default=DEFAULT_ANON_KEY, help="the anonymous key callers must present")
    ap.add_argument("--exit-with-parent", action="store_true",
                    help="stop when the starting process (thread) ends")
    ap.add_argument("--demo", action="store_true", help="seed a demo account and trickle test jobs")
    ap.add_argument("--demo-interval", type=float, default=30.0, help="seconds between demo jobs")
    args = ap.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()
