"""The engine endpoints of the agent API, "/session", "/unpair" and the document downloads."""

from __future__ import annotations

import json
from typing import Any, Optional

from aiohttp import web

from state import REGION, ServiceError, State

API_PREFIX = "/functions/v1/kelvra/agent-api"
DEVICE_KEYS = ("agent_version", "hostname", "install_id", "os_version", "platform", "suggested_name")


def reply(obj: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, body=json.dumps(obj, separators=(",", ":")).encode(),
                        content_type="application/json")


def state_of(request: web.Request) -> State:
    return request.app["state"]


def check_keys(request: web.Request) -> None:
    """`apikey` and `x-region`, which every agent-API call carries."""
    st = state_of(request)
    if request.headers.get("apikey") != st.anon_key:
        raise ServiceError(401, "invalid_apikey")
    if request.headers.get("x-region") != REGION:
        raise ServiceError(400, "invalid_region")


def bearer(request: web.Request) -> Optional[str]:
    """The bearer token; "" for an authorization header of another form; None without one."""
    auth = request.headers.get("authorization")
    if auth is None:
        return None
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else ""


def device_computer(request: web.Request):
    check_keys(request)
    token = bearer(request)
    if token is None:
        raise ServiceError(401, "missing_token")
    return state_of(request).computer_by_token(token)


def json_body(request: web.Request, *keys: str) -> dict:
    """The request's JSON object, which must hold exactly `keys` (the members the call sends)."""
    raw = request["raw_body"]
    if not request.headers.get("content-type", "").startswith("application/json"):
        raise ServiceError(400, "invalid_content_type")
    try:
        body = json.loads(raw)
    except ValueError:
        raise ServiceError(400, "invalid_json")
    if not isinstance(body, dict):
        raise ServiceError(400, "invalid_body")
    if sorted(body) != sorted(keys):
        raise ServiceError(400, "invalid_body", message="expected members: " + ", ".join(sorted(keys)))
    return body


def check_device(device: Any) -> dict:
    """A `DeviceInfo` object: exactly its six keys, required texts present."""
    if not isinstance(device, dict) or sorted(device) != list(DEVICE_KEYS):
        raise ServiceError(400, "invalid_device")
    for key in ("agent_version", "install_id", "platform"):
        if not isinstance(device[key], str):
            raise ServiceError(400, "invalid_device")
    for key in ("hostname", "os_version", "suggested_name"):
        if device[key] is not None and not isinstance(device[key], str):
            raise ServiceError(400, "invalid_device")
    return device


# ---- engine endpoints --------------------------------------------------------------------

async def heartbeat(request: web.Request) -> web.Response:
    comp = device_computer(request)
    device = check_device(json_body(request, *DEVICE_KEYS))
    st = state_of(request)
    comp.last_device = device
    comp.heartbeats += 1
    comp.online = True
    return reply({"queued": st.queued_count(comp), "cancel_job_ids": st.cancel_ids(comp)})


async def offline(request: web.Request) -> web.Response:
    comp = device_computer(request)
    body = json_body(request, "reason")
    if not isinstance(body["reason"], str):
        raise ServiceError(400, "invalid_reason")
    comp.online = False
    comp.offline_reasons.append(body["reason"])
    return reply({"ok": True})


async def printers(request: web.Request) -> web.Response:
    comp = device_computer(request)
    body = json_body(request, "printers")
    if not isinstance(body["printers"], list):
        raise ServiceError(400, "invalid_printers")
    comp.printer_report = body["printers"]
    comp.printer_reports += 1
    return reply({"ok": True, "count": len(body["printers"])})


async def claim(request: web.Request) -> web.Response:
    comp = device_computer(request)
    json_body(request)
    st = state_of(request)
    job = st.claim(comp)
    return reply({"job": st.claimed_job(job) if job else None})


async def job_download(request: web.Request) -> web.Response:
    comp = device_computer(request)
    body = json_body(request, "claim_token")
    st = state_of(request)
    job = st.owned_job(comp, request.match_info["job_id"], body.get("claim_token"))
    if job.status not in ("transferring", "sending", "printing"):
        raise ServiceError(409, "job_finished")
    return reply({"job": st.claimed_job(job)})


async def job_status(request: web.Request) -> web.Response:
    comp = device_computer(request)
    body = json_body(request, "claim_token", "status", "detail")
    job = state_of(request).report_status(comp, request.match_info["job_id"], body.get("claim_token"),
                                          body.get("status"), body.get("detail"))
    return reply({"job": {"status": job.status, "cancel_requested": job.cancel_requested}})


async def job_release(request: web.Request) -> web.Response:
    comp = device_computer(request)
    body = json_body(request, "claim_token", "reason")
    if not isinstance(body["reason"], str):
        raise ServiceError(400, "invalid_reason")
    job = state_of(request).release(comp, request.match_info["job_id"], body.get("claim_token"),
                                    body["reason"])
    return reply({"ok": True, "status": job.status})


async def jobs_inflight(request: web.Request) -> web.Response:
    comp = device_computer(request)
    return reply({"jobs": state_of(request).inflight(comp)})


async def log(request: web.Request) -> web.Response:
    comp = device_computer(request)
    body = json_body(request, "level", "code", "message", "job_id")
    comp.logs.append(body)
    return reply({"ok": True})


async def session(request: web.Request) -> web.Response:
    comp = device_computer(request)
    return reply(state_of(request).session_info(comp))


async def unpair(request: web.Request) -> web.Response:
    comp = device_computer(request)
    json_body(request)
    # The computer removes itself: no "revoked" broadcast, the agent already knows.
    state_of(request).revoke_computer(comp, broadcast=False)
    return reply({"ok": True})


# ---- documents ----------------------------------------------------------------------------

async def download(request: web.Request) -> web.Response:
    st = state_of(request)
    name = request.match_info["name"]
    job_id = name[:-4] if name.endswith(".pdf") else name
    job = st.document_for(job_id, request.query.get("token", ""))
    return web.Response(body=job.content, content_type="application/pdf")


def routes() -> list:
    p = API_PREFIX
    return [
        ("POST", p + "/heartbeat", heartbeat, "/heartbeat"),
        ("POST", p + "/offline", offline, "/offline"),
        ("POST", p + "/printers", printers, "/printers"),
        ("POST", p + "/jobs/claim", claim, "/jobs/claim"),
        ("POST", p + "/jobs/{job_id}/download", job_download, "/jobs/{}/download"),
        ("POST", p + "/jobs/{job_id}/status", job_status, "/jobs/{}/status"),
        ("POST", p + "/jobs/{job_id}/release", job_release, "/jobs/{}/release"),
        ("GET", p + "/jobs/inflight", jobs_inflight, "/jobs/inflight"),
        ("POST", p + "/log", log, "/log"),
        ("GET", p + "/session", session, "/session"),
        ("POST", p + "/unpair", unpair, "/unpair"),
        ("GET", "/storage/v1/object/sign/documents/{name}", download, "download"),
    ]
