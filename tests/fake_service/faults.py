"""Request log and fault injection.

Every request outside the control prefix is logged with its raw bytes before any handler
runs; then the first armed fault for its endpoint (if any) decides how it is answered.
"""

from __future__ import annotations

import asyncio
import base64
import json
import time
from typing import Any, Optional

from aiohttp import web

CONTROL_PREFIX = "/_control"

HTTP_ACTIONS = ("status", "drop", "cut", "delay", "trickle", "extra", "stall")
WS_ACTIONS = ("no_join_reply", "silence", "phx_error", "phx_close", "close", "ping", "binary",
              "status", "drop")


class RequestLog:
    def __init__(self) -> None:
        self.requests: list[dict] = []
        self.frames: list[dict] = []
        self.seq = 0

    def clear(self) -> None:
        self.requests.clear()
        self.frames.clear()

    def _next(self) -> int:
        self.seq += 1
        return self.seq

    def add_request(self, request: web.Request, body: bytes, endpoint: Optional[str]) -> dict:
        entry = {
            "seq": self._next(),
            "time": time.time(),
            "method": request.method,
            "path": request.raw_path.split("?", 1)[0],
            "query": request.raw_path.split("?", 1)[1] if "?" in request.raw_path else "",
            "endpoint": endpoint,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body_b64": base64.b64encode(body).decode(),
            "body": _text_or_none(body),
            "status": None,
        }
        self.requests.append(entry)
        return entry

    def add_frame(self, conn: int, kind: str, data: Any) -> None:
        entry = {"seq": self._next(), "time": time.time(), "conn": conn, "type": kind}
        if isinstance(data, (bytes, bytearray)):
            entry["data_b64"] = base64.b64encode(bytes(data)).decode()
            entry["data"] = _text_or_none(bytes(data))
        else:
            entry["data"] = data
        self.frames.append(entry)


def _text_or_none(raw: bytes) -> Optional[str]:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return None


class Fault:
    """One armed fault. Fields follow the control request (see README)."""

    def __init__(self, params: dict) -> None:
        self.endpoint = params["endpoint"]
        self.job_id = params.get("job_id")
        # Members the call's JSON body must hold, e.g. {"status": "completed"}: a job's reports
        # go to one endpoint, and a test may mean one report, not whichever comes first.
        self.body_has = params.get("body_has")
        if self.body_has is not None and not isinstance(self.body_has, dict):
            raise ValueError("body_has must be an object")
        self.count = int(params.get("count", 1))
        action = params.get("action")
        if action is None:
            action = "status" if "status" in params else "delay"
        allowed = WS_ACTIONS if self.endpoint == "realtime" else HTTP_ACTIONS
        if action not in allowed:
            raise ValueError(f"unknown action {action!r} for {self.endpoint}")
        self.action = action
        self.status = int(params.get("status", 500))
        self.delay_ms = int(params.get("delay_ms", 0))
        self.process = bool(params.get("process", action in ("cut", "trickle", "extra", "delay", "stall")))
        self.has_body = any(k in params for k in ("body", "body_text", "body_b64"))
        if "body" in params:
            self.body = json.dumps(params["body"], separators=(",", ":")).encode()
            self.content_type = params.get("content_type", "application/json")
        elif "body_text" in params:
            self.body = params["body_text"].encode()
            self.content_type = params.get("content_type", "text/html")
        elif "body_b64" in params:
            self.body = base64.b64decode(params["body_b64"])
            self.content_type = params.get("content_type", "application/octet-stream")
        else:
            self.body = b""
            self.content_type = params.get("content_type")
        self.cut_after = params.get("cut_after")  # bytes of the body sent before the cut (or the stall)
        self.stall_ms = int(params.get("stall_ms", 30000))  # "stall": silence before the cut
        self.chunk = int(params.get("chunk", 1024))
        self.interval_ms = int(params.get("interval_ms", 50))
        self.extra_bytes = int(params.get("extra_bytes", 1))
        self.data = params.get("data", "")  # ping payload / binary frame text for "realtime"
        self.repeat_ms = int(params.get("repeat_ms", 0))  # "realtime": send the frame again and again
        self.silent = bool(params.get("silent", action in ("silence", "no_join_reply")))  # heartbeats unanswered
        self.params = params
        self.used = 0

    def view(self) -> dict:
        return {**self.params, "remaining": self.count, "used": self.used}


class Faults:
    def __init__(self) -> None:
        self.armed: list[Fault] = []

    def clear(self) -> None:
        self.armed.clear()

    def add(self, params: dict) -> Fault:
        fault = Fault(params)
        self.armed.append(fault)
        return fault

    def take(self, endpoint: Optional[str], job_id: Optional[str] = None,
             body: bytes = b"") -> Optional[Fault]:
        for fault in self.armed:
            if fault.endpoint != endpoint:
                continue
            if fault.job_id is not None and fault.job_id != job_id:
                continue
            if fault.body_has is not None and not _holds(body, fault.body_has):
                continue
            fault.count -= 1
            fault.used += 1
            if fault.count <= 0:
                self.armed.remove(fault)
            return fault
        return None


def _holds(body: bytes, members: dict) -> bool:
    try:
        record = json.loads(body)
    except ValueError:
        return False
    return isinstance(record, dict) and all(k in record and record[k] == v for k, v in members.items())


def _abort(request: web.Request) -> None:
    transport = request.transport
    if transport is not None:
        transport.abort()


class Dropped(Exception):
    """Raised after the connection was cut on purpose, so that nothing more is written."""


async def _send_raw(request: web.Request, status: int, body: bytes, content_type: Optional[str],
                    fault: Fault) -> web.StreamResponse:
    """Write the answer by the fault's rule: whole, cut off, in a trickle or with extra bytes."""
    resp = web.StreamResponse(status=status)
    if content_type:
        resp.content_type = content_type
    if fault.action == "extra":
        body = body + (b"%" * fault.extra_bytes)
    resp.content_length = len(body)
    if "log_entry" in request:  # known now; the client may finish reading before we return
        request["log_entry"]["status"] = status
    await resp.prepare(request)
    if fault.action in ("cut", "stall"):
        keep = len(body) // 2 if fault.cut_after is None else int(fault.cut_after)
        await resp.write(body[:keep])
        # A stall keeps the connection open and silent, as a peer that hangs mid-answer does.
        await asyncio.sleep(fault.stall_ms / 1000 if fault.action == "stall" else 0.01)
        _abort(request)
        raise Dropped()
    if fault.action == "trickle":
        for i in range(0, len(body), fault.chunk):
            if i:
                await asyncio.sleep(fault.interval_ms / 1000)
            await resp.write(body[i:i + fault.chunk])
        await resp.write_eof()
        return resp
    await resp.write(body)
    await resp.write_eof()
    return resp


async def apply(request: web.Request, fault: Fault, handler) -> web.StreamResponse:
    if fault.delay_ms:
        await asyncio.sleep(fault.delay_ms / 1000)
    if fault.action == "drop":
        if fault.process:
            await handler(request)
        _abort(request)
        raise Dropped()
    if fault.action == "delay":
        return await handler(request)
    if fault.action == "status" and not fault.process:
        return await _send_raw(request, fault.status, fault.body, fault.content_type, fault)
    # Run the real handler (its state change happens), then shape or replace its answer.
    real = await handler(request)
    status = fault.status if "status" in fault.params else real.status
    if fault.has_body or fault.action == "status":
        body, ctype = fault.body, fault.content_type
    else:
        body = real.body if isinstance(real, web.Response) and isinstance(real.body, bytes) else b""
        ctype = real.content_type
    return await _send_raw(request, status, body, ctype, fault)
