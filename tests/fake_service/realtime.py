"""Realtime websocket: Phoenix Channels with the 1.0.0 serializer (one JSON object per text frame)."""

from __future__ import annotations

import asyncio
import itertools
import json
from typing import Optional

from aiohttp import WSMsgType, web

import faults as faults_mod
from agent_api import reply

PATH = "/realtime/v1/websocket"


def dumps(obj) -> str:
    return json.dumps(obj, separators=(",", ":"))


class Connection:
    def __init__(self, conn_id: int, ws: web.WebSocketResponse, mode: Optional[faults_mod.Fault],
                 request: Optional[web.Request] = None) -> None:
        self.id = conn_id
        self.ws = ws
        self.request = request
        self.silenced = False  # a dead path: nothing more goes out, what comes in is still logged
        self.mode = mode  # an armed "realtime" fault that shapes this connection, or None
        self.topics: set[str] = set()
        self.queue: asyncio.Queue = asyncio.Queue()
        self.repeater: Optional[asyncio.Future] = None

    def view(self) -> dict:
        return {"id": self.id, "topics": sorted(self.topics), "closed": self.ws.closed,
                "mode": self.mode.action if self.mode else None, "silenced": self.silenced}


class Realtime:
    def __init__(self, app: web.Application) -> None:
        self.app = app
        self.conns: dict[int, Connection] = {}
        self._ids = itertools.count(1)
        self.sent_broadcasts: list[dict] = []

    async def reset(self) -> None:
        """Close every connection (a test starting afresh must not inherit them)."""
        await asyncio.gather(*(c.ws.close() for c in self.conns.values() if not c.ws.closed),
                             return_exceptions=True)
        self.conns.clear()
        self.sent_broadcasts.clear()

    @property
    def log(self) -> faults_mod.RequestLog:
        return self.app["log"]

    # ---- sending ----------------------------------------------------------------------

    def send(self, conn: Connection, kind: str, data=None) -> None:
        """Queue one outgoing frame; a writer task per connection keeps the order."""
        conn.queue.put_nowait((kind, data))

    async def _writer(self, conn: Connection) -> None:
        while True:
            kind, data = await conn.queue.get()
            if conn.ws.closed or conn.silenced:
                continue
            self.log.add_frame(conn.id, "out:" + kind, data)
            try:
                if kind == "text":
                    await conn.ws.send_str(data)
                elif kind == "binary":
                    await conn.ws.send_bytes(data if isinstance(data, bytes) else str(data).encode())
                elif kind == "ping":
                    await conn.ws.ping(data if isinstance(data, bytes) else str(data or "").encode())
                elif kind == "pong":
                    await conn.ws.pong(data)
                elif kind == "close":
                    await conn.ws.close()
            except (ConnectionError, RuntimeError):
                pass

    def broadcast(self, topic: str, event: str, payload: dict) -> int:
        full = "realtime:" + topic
        text = dumps({"topic": full, "event": "broadcast",
                      "payload": {"type": "broadcast", "event": event, "payload": payload}, "ref": None})
        sent = 0
        for conn in list(self.conns.values()):
            if full in conn.topics and not conn.ws.closed:
                self.send(conn, "text", text)
                sent += 1
        self.sent_broadcasts.append({"topic": full, "event": event, "payload": payload, "delivered": sent})
        return sent

    def channel_message(self, conn: Connection, event: str) -> None:
        for topic in sorted(conn.topics) or ["phoenix"]:
            self.send(conn, "text", dumps({"topic": topic, "event": event, "payload": {}, "ref": "1",
                                           "join_ref": "1"}))

    def inject(self, conn: Connection, kind: str, data=None) -> None:
        """Send a fault frame: phx_error, phx_close, close, ping, binary or a raw text; or cut
        the connection without a close frame (drop), send nothing more on it (silence), or stop
        reading it and send pings (deaf)."""
        if kind in ("phx_error", "phx_close"):
            self.channel_message(conn, kind)
        elif kind == "drop":
            transport = conn.request.transport if conn.request is not None else None
            if transport is not None:
                transport.abort()
        elif kind == "deaf":
            # Stop reading the connection, then send `data` pings (10000 unless given) with the
            # largest payload: the client owes a pong for each, which its writes cannot hand
            # over once the receive window is closed.
            transport = conn.request.transport if conn.request is not None else None
            if transport is not None:
                transport.pause_reading()
            for _ in range(int(data or 10000)):
                self.send(conn, "ping", b"p" * 125)
        elif kind == "silence":
            conn.silenced = True
        elif kind in ("close", "ping", "binary", "text"):
            self.send(conn, kind, data)
        else:
            raise ValueError(f"unknown frame kind {kind!r}")

    # ---- receiving --------------------------------------------------------------------

    def topic_ok(self, topic: str) -> bool:
        st = self.app["state"]
        return any("realtime:" + c.topic == topic and not c.revoked for c in st.computers.values())

    def on_text(self, conn: Connection, text: str) -> None:
        try:
            msg = json.loads(text)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        topic, event, ref = msg.get("topic"), msg.get("event"), msg.get("ref")
        mode = conn.mode.action if conn.mode else None
        if event == "phx_join":
            if mode == "no_join_reply":
                return
            if isinstance(topic, str) and self.topic_ok(topic):
                conn.topics.add(topic)
                self.send(conn, "text", dumps({"topic": topic, "event": "phx_reply",
                                               "payload": {"status": "ok", "response": {}},
                                               "ref": ref, "join_ref": msg.get("join_ref", ref)}))
                if mode in ("phx_error", "phx_close", "close", "ping", "binary"):
                    self.inject(conn, mode, conn.mode.data)
                    if mode in ("ping", "binary") and conn.mode.repeat_ms > 0 and conn.repeater is None:
                        conn.repeater = asyncio.ensure_future(self._repeat(conn))
            else:
                self.send(conn, "text", dumps({"topic": topic, "event": "phx_reply",
                                               "payload": {"status": "error",
                                                           "response": {"reason": "unauthorized topic"}},
                                               "ref": ref, "join_ref": msg.get("join_ref", ref)}))
        elif event == "heartbeat" and topic == "phoenix":
            if conn.mode and conn.mode.silent:
                return
            self.send(conn, "text", dumps({"topic": "phoenix", "event": "phx_reply",
                                           "payload": {"status": "ok", "response": {}}, "ref": ref}))
        elif event == "phx_leave" and isinstance(topic, str):
            conn.topics.discard(topic)
            self.send(conn, "text", dumps({"topic": topic, "event": "phx_reply",
                                           "payload": {"status": "ok", "response": {}}, "ref": ref}))

    async def _repeat(self, conn: Connection) -> None:
        while not conn.ws.closed:
            await asyncio.sleep(conn.mode.repeat_ms / 1000)
            self.inject(conn, conn.mode.action, conn.mode.data)

    async def handler(self, request: web.Request) -> web.StreamResponse:
        st = self.app["state"]
        fault = request.get("ws_fault")
        if fault is not None and fault.delay_ms:
            await asyncio.sleep(fault.delay_ms / 1000)
        if request.query.get("apikey") != st.anon_key:
            return reply({"error": "invalid_apikey"}, 401)
        if request.query.get("vsn") != "1.0.0":
            return reply({"error": "unsupported_vsn"}, 400)
        ws = web.WebSocketResponse(autoping=False, autoclose=False, timeout=1.0)
        await ws.prepare(request)
        conn = Connection(next(self._ids), ws, fault, request)
        self.conns[conn.id] = conn
        writer = asyncio.ensure_future(self._writer(conn))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    self.log.add_frame(conn.id, "text", msg.data)
                    self.on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self.log.add_frame(conn.id, "binary", msg.data)
                elif msg.type == WSMsgType.PING:
                    self.log.add_frame(conn.id, "ping", msg.data)
                    self.send(conn, "pong", msg.data)
                elif msg.type == WSMsgType.PONG:
                    self.log.add_frame(conn.id, "pong", msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    self.log.add_frame(conn.id, "close", msg.data)
                    await ws.close()
                    break
                else:
                    break
        finally:
            # Let queued frames go out before the writer stops.
            await asyncio.sleep(0)
            writer.cancel()
            if conn.repeater is not None:
                conn.repeater.cancel()
            conn.topics.clear()
        return ws
