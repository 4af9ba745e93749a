"""The realtime websocket: join, heartbeats, broadcasts and the websocket faults."""

import asyncio
import json

import aiohttp
import pytest

OWNER = "owner@example.test"
QUIET = 0.2  # how long a test listens to be sure that nothing comes


@pytest.fixture
def comp(fake):
    fake.add_account(OWNER)
    return fake.add_computer(OWNER)


def join_msg(topic):
    return json.dumps({"event": "phx_join", "join_ref": "1", "payload": {"config": {
        "broadcast": {"ack": False, "self": False}, "presence": {"key": ""}, "private": False}},
        "ref": "1", "topic": topic}, separators=(",", ":"))


def heartbeat_msg(ref):
    return json.dumps({"event": "heartbeat", "payload": {}, "ref": str(ref), "topic": "phoenix"},
                      separators=(",", ":"))


async def recv(ws, timeout=60.0):
    msg = await ws.receive(timeout)
    if msg.type == aiohttp.WSMsgType.TEXT:
        return json.loads(msg.data)
    return msg


async def nothing_comes(ws):
    try:
        msg = await ws.receive(QUIET)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected frame {msg}")


def run(fake, comp, body, url=None):
    """Connect, run `body(ws, topic)` and close."""
    async def main():
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(url or fake.ws_url, autoping=False) as ws:
                return await body(ws, "realtime:" + comp["realtime"]["topic"])
    return asyncio.run(main())


async def joined(ws, topic):
    await ws.send_str(join_msg(topic))
    reply = await recv(ws)
    assert reply["event"] == "phx_reply" and reply["topic"] == topic
    assert reply["payload"]["status"] == "ok" and reply["ref"] == "1"
    return reply


def test_join_heartbeat_and_broadcasts(fake, comp):
    async def body(ws, topic):
        await joined(ws, topic)
        await ws.send_str(heartbeat_msg(3))
        assert await recv(ws) == {"topic": "phoenix", "event": "phx_reply",
                                  "payload": {"status": "ok", "response": {}}, "ref": "3"}
        job = await asyncio.to_thread(fake.add_job, comp["id"])
        jobs = await recv(ws)
        assert (jobs["topic"], jobs["event"]) == (topic, "broadcast")
        assert jobs["payload"]["event"] == "jobs"
        claimed = await asyncio.to_thread(fake.api, "POST", "/jobs/claim", {}, comp["device_token"])
        assert claimed.json()["job"]["id"] == job["id"]
        await asyncio.to_thread(fake.cancel, job["id"])
        cancel = await recv(ws)
        assert cancel["payload"]["event"] == "cancel"
        assert cancel["payload"]["payload"] == {"job_id": job["id"]}
        await asyncio.to_thread(fake.revoke, comp["id"])
        revoked = await recv(ws)
        assert revoked["payload"]["event"] == "revoked"
    run(fake, comp, body)
    frames = fake.frames()
    received = [f["data"] for f in frames if f["type"] == "text"]
    assert received[0] == join_msg("realtime:" + comp["realtime"]["topic"])  # byte for byte
    assert received[1] == heartbeat_msg(3)


def test_broadcasts_reach_only_the_computers_topic(fake, comp):
    other = fake.add_computer(OWNER, name="Other")

    async def body(ws, topic):
        await joined(ws, topic)
        await asyncio.to_thread(fake.add_job, other["id"])
        assert await nothing_comes(ws)
    run(fake, comp, body)
    assert fake.realtime()["broadcasts"][0]["delivered"] == 0


def test_join_of_an_unknown_or_revoked_topic_is_refused(fake, comp):
    fake.revoke(comp["id"])

    async def body(ws, topic):
        for t in (topic, "realtime:agent:nope"):
            await ws.send_str(join_msg(t))
            reply = await recv(ws)
            assert reply["event"] == "phx_reply" and reply["payload"]["status"] == "error"
            assert '"ok"' not in json.dumps(reply)
    run(fake, comp, body)


@pytest.mark.parametrize("query,status", [("apikey=wrong&vsn=1.0.0", 401), ("vsn=1.0.0", 401),
                                          ("apikey={key}&vsn=2.0.0", 400)])
def test_handshake_checks_key_and_version(fake, comp, query, status):
    url = f"ws://127.0.0.1:{fake.port}/realtime/v1/websocket?" + query.format(key=fake.anon_key)

    async def main():
        async with aiohttp.ClientSession() as http:
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await http.ws_connect(url)
            return e.value.status
    assert asyncio.run(main()) == status


def test_fault_no_join_reply(fake, comp):
    fake.fault("realtime", action="no_join_reply")

    async def body(ws, topic):
        await ws.send_str(join_msg(topic))
        await ws.send_str(heartbeat_msg(3))
        assert await nothing_comes(ws)
    run(fake, comp, body)
    run(fake, comp, lambda ws, topic: joined(ws, topic))  # only the next connection


def test_fault_silence_after_join(fake, comp):
    fake.fault("realtime", action="silence")

    async def body(ws, topic):
        await joined(ws, topic)
        await ws.send_str(heartbeat_msg(3))
        assert await nothing_comes(ws)
        await asyncio.to_thread(fake.add_job, comp["id"])  # broadcasts still come
        assert (await recv(ws))["payload"]["event"] == "jobs"
    run(fake, comp, body)


@pytest.mark.parametrize("action", ["phx_error", "phx_close"])
def test_fault_channel_error_after_join(fake, comp, action):
    fake.fault("realtime", action=action)

    async def body(ws, topic):
        await joined(ws, topic)
        msg = await recv(ws)
        assert msg["event"] == action and msg["topic"] == topic
    run(fake, comp, body)


def test_fault_frames_after_join(fake, comp):
    fake.fault("realtime", action="ping", data="hello")
    fake.fault("realtime", action="binary", data="bin")
    fake.fault("realtime", action="close")

    async def ping(ws, topic):
        await joined(ws, topic)
        msg = await recv(ws)
        assert msg.type == aiohttp.WSMsgType.PING and msg.data == b"hello"
        await ws.pong(msg.data)
        await asyncio.sleep(0.05)

    async def binary(ws, topic):
        await joined(ws, topic)
        msg = await recv(ws)
        assert msg.type == aiohttp.WSMsgType.BINARY and msg.data == b"bin"

    async def close(ws, topic):
        await joined(ws, topic)
        msg = await recv(ws)
        assert msg.type == aiohttp.WSMsgType.CLOSE

    run(fake, comp, ping)
    assert fake.wait_for(lambda: any(f["type"] == "pong" and f["data"] == "hello" for f in fake.frames()))
    run(fake, comp, binary)
    run(fake, comp, close)


def test_refused_or_dropped_handshake(fake, comp):
    fake.fault("realtime", status=503, body={"error": "unavailable"})
    fake.fault("realtime", action="drop")

    async def main():
        async with aiohttp.ClientSession() as http:
            with pytest.raises(aiohttp.WSServerHandshakeError) as e:
                await http.ws_connect(fake.ws_url)
            assert e.value.status == 503
            with pytest.raises(aiohttp.ClientError):
                await http.ws_connect(fake.ws_url)
    asyncio.run(main())


def test_control_sends_frames_to_live_connections(fake, comp):
    async def body(ws, topic):
        await joined(ws, topic)
        await ws.send_str(heartbeat_msg(3))
        await recv(ws)
        sent = await asyncio.to_thread(fake.ws_send, "phx_error", None, comp["id"])
        assert sent == 1
        assert (await recv(ws))["event"] == "phx_error"
        await asyncio.to_thread(fake.ws_send, "text", "not json")
        msg = await ws.receive(5)
        assert msg.data == "not json"
        n = await asyncio.to_thread(fake.broadcast, comp["id"], "cancel", {"nope": 1})
        assert n == 1
        assert (await recv(ws))["payload"] == {"type": "broadcast", "event": "cancel", "payload": {"nope": 1}}
        await ws.ping(b"p")
        pong = await recv(ws)
        assert pong.type == aiohttp.WSMsgType.PONG and pong.data == b"p"
    run(fake, comp, body)
    conns = fake.realtime()["connections"]
    assert len(conns) == 1


def test_fault_repeated_pings_on_a_silent_channel(fake, comp):
    fake.fault("realtime", action="ping", data="k", repeat_ms=10, silent=True)

    async def body(ws, topic):
        await joined(ws, topic)
        await ws.send_str(heartbeat_msg(3))
        for _ in range(3):
            msg = await recv(ws)
            assert msg.type == aiohttp.WSMsgType.PING and msg.data == b"k"
    run(fake, comp, body)


def test_control_cuts_a_live_connection_without_a_close_frame(fake, comp):
    async def body(ws, topic):
        await joined(ws, topic)
        assert await asyncio.to_thread(fake.ws_send, "drop", None, comp["id"]) == 1
        msg = await ws.receive(5)
        # A dead connection, not a closing handshake: no close frame came first.
        assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR)
    run(fake, comp, body)
    assert not any(f["type"] == "out:close" for f in fake.frames())
    assert fake.realtime()["connections"][0]["closed"]


def test_control_silences_a_live_connection(fake, comp):
    async def body(ws, topic):
        await joined(ws, topic)
        assert await asyncio.to_thread(fake.ws_send, "silence", None, comp["id"]) == 1
        await ws.send_str(heartbeat_msg(3))
        await ws.ping(b"p")
        await asyncio.to_thread(fake.add_job, comp["id"])
        # Neither replies, pongs nor broadcasts: the path looks dead from the client's side.
        assert await nothing_comes(ws)
        assert [c["silenced"] for c in (await asyncio.to_thread(fake.realtime))["connections"]] == [True]
    run(fake, comp, body)
    # What came in is still logged.
    assert [f["type"] for f in fake.frames() if f["type"] in ("text", "ping")][-2:] == ["text", "ping"]

    async def fresh(ws, topic):  # the next connection is healthy
        await joined(ws, topic)
        await ws.send_str(heartbeat_msg(4))
        assert (await recv(ws))["ref"] == "4"
    run(fake, comp, fresh)
