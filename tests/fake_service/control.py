"""Control interface under "/_control": plain JSON over HTTP, for tests in any language."""

from __future__ import annotations

import base64
import json

from aiohttp import web

import pairing_auth
from agent_api import reply
from faults import CONTROL_PREFIX
from state import ServiceError, State

P = CONTROL_PREFIX


def st(request: web.Request) -> State:
    return request.app["state"]


async def body(request: web.Request) -> dict:
    raw = await request.read()
    if not raw:
        return {}
    data = json.loads(raw)
    if not isinstance(data, dict):
        raise ValueError("body must be a JSON object")
    return data


def computer(request: web.Request, ref=None):
    s = st(request)
    ref = ref if ref is not None else request.match_info.get("computer_id")
    comp = s.computers.get(ref)
    if comp is None:
        cid = s.tokens.get(ref)
        comp = s.computers.get(cid) if cid else None
    if comp is None:
        raise ServiceError(404, "computer_not_found")
    return comp


def job(request: web.Request):
    j = st(request).jobs.get(request.match_info["job_id"])
    if j is None:
        raise ServiceError(404, "job_not_found")
    return j


# ---- service-wide --------------------------------------------------------------------------

async def reset(request):
    for auth in st(request).authorizations.values():
        if auth.decision is None:  # let a waiting browser request end
            auth.decision = ("error", "server_reset")
            auth.event.set()
    await request.app["realtime"].reset()
    st(request).reset()
    request.app["faults"].clear()
    request.app["log"].clear()
    return reply({"ok": True})


async def info(request):
    s = st(request)
    return reply({"base_url": s.public_base, "supabase_url": s.public_base, "anon_key": s.anon_key,
                  "agent_api": s.public_base + "/functions/v1/kelvra/agent-api",
                  "realtime_url": s.settings["realtime_url"] or s.public_base})


async def settings(request):
    s = st(request)
    data = await body(request)
    unknown = set(data) - set(s.settings)
    if unknown:
        raise ValueError(f"unknown settings {sorted(unknown)}")
    s.settings.update(data)
    return reply(s.settings)


async def clock(request):
    s = st(request)
    data = await body(request)
    s.clock.advance(float(data.get("advance", 0)))
    return reply({"now": s.clock.iso(s.clock.now()), "offset": s.clock.offset})


# ---- accounts, users, computers ----------------------------------------------------------------

async def add_account(request):
    data = await body(request)
    acc = st(request).add_account(data["email"], data.get("name"), data.get("computer_limit"),
                                  data.get("members"), data.get("id"))
    return reply(vars(acc))


async def add_user(request):
    s = st(request)
    data = await body(request)
    account = data.get("account")
    account_id = s.account_of(account).id if account is not None else None
    user = s.add_user(data["email"], data["password"], account_id)
    return reply({"id": user.id, "email": user.email, "account_id": user.account_id})


async def add_computer(request):
    s = st(request)
    data = await body(request)
    acc = s.account_of(data["account"])
    comp = s.add_computer(acc, data.get("name", "Test computer"), install_id=data.get("install_id"),
                          device_token=data.get("device_token"), computer_id=data.get("id"))
    _update_computer(comp, data)
    return reply(s.computer_view(comp))


def _update_computer(comp, data: dict) -> None:
    if "name" in data:
        comp.name = data["name"]
    if "heartbeat_seconds" in data:
        comp.heartbeat_seconds = data["heartbeat_seconds"]
    if "latest_release" in data:
        comp.latest_release = data["latest_release"]


async def list_computers(request):
    s = st(request)
    return reply({"computers": [s.computer_view(c) for c in s.computers.values()]})


async def get_computer(request):
    return reply(st(request).computer_view(computer(request)))


async def update_computer(request):
    comp = computer(request)
    data = await body(request)
    account = st(request).accounts[comp.account_id]
    if "members" in data:
        account.members = data["members"]
    if "account_email" in data:
        account.email = data["account_email"]
    _update_computer(comp, data)
    return reply(st(request).computer_view(comp))


async def revoke_computer(request):
    comp = computer(request)
    st(request).revoke_computer(comp)
    return reply(st(request).computer_view(comp))


# ---- pairing and sign-in --------------------------------------------------------------------

async def add_pairing_code(request):
    data = await body(request)
    pc = pairing_auth.seed_code(st(request), data["account"], data.get("code"), data.get("expires_in"),
                                data.get("name"))
    return reply({"code": pc.code, "account_id": pc.account_id, "expires_at": st(request).clock.iso(pc.expires_at)})


async def pairing(request):
    s = st(request)
    return reply({
        "sessions": [{"session_id": x.id, "wrong": x.wrong, "max_attempts": x.max_attempts,
                      "expires_at": s.clock.iso(x.expires_at)} for x in s.sessions.values()],
        "codes": [{"code": c.code, "account_id": c.account_id, "used": c.used,
                   "expires_at": s.clock.iso(c.expires_at)} for c in s.codes.values()],
        "qr": [{"code": q.code, "state": q.state, "expires_at": s.clock.iso(q.expires_at), "device": q.device}
               for q in s.qr.values()],
        "lockouts": {k: s.clock.iso(v) for k, v in s.lockouts.items()},
    })


async def accept_qr(request):
    data = await body(request)
    return reply(pairing_auth.accept_qr(st(request), data["account"], data.get("code"), data.get("name")))


async def authorize(request):
    data = await body(request)
    return reply(pairing_auth.complete_authorization(st(request), data.get("email"), data.get("id"),
                                                     data.get("error")))


async def authorizations(request):
    s = st(request)
    return reply({"authorizations": [
        {"id": a.id, "provider": a.provider, "redirect_to": a.redirect_to, "code_challenge": a.code_challenge,
         "code_challenge_method": a.code_challenge_method,
         "decision": list(a.decision) if a.decision else None} for a in s.authorizations.values()]})


# ---- jobs -----------------------------------------------------------------------------------

JOB_FIELDS = ("id", "copies", "page_count", "options", "title", "printer_id", "cancel_requested",
              "file_size", "file_sha256")


async def add_job(request):
    s = st(request)
    data = await body(request)
    comp = computer(request, data.get("computer_id") or data.get("device_token"))
    params = {k: data[k] for k in JOB_FIELDS if k in data}
    if "printer" in data:
        params["printer_system_name"] = data["printer"]
    if "content_b64" in data:
        params["content"] = base64.b64decode(data["content_b64"])
    elif "content_text" in data:
        params["content"] = data["content_text"].encode()
    if "size" in data:
        params["size"] = int(data["size"])
    if "download_url" in data and data["download_url"] is None:
        params["no_download_url"] = True
    return reply(s.job_view(s.add_job(comp, **params)))


async def list_jobs(request):
    s = st(request)
    cid = request.query.get("computer_id")
    return reply({"jobs": [s.job_view(j) for j in s.jobs.values() if cid is None or j.computer_id == cid]})


async def get_job(request):
    return reply(st(request).job_view(job(request)))


async def cancel_job(request):
    j = job(request)
    st(request).request_cancel(j)
    return reply(st(request).job_view(j))


# ---- faults, logs, realtime --------------------------------------------------------------------

def known_endpoints(app) -> set:
    names = set(app["endpoints"].values()) - {"/auth/v1/token"}
    return names | {"/auth/v1/token?grant_type=password", "/auth/v1/token?grant_type=pkce"}


async def add_fault(request):
    params = await body(request)
    if params.get("endpoint") not in known_endpoints(request.app):
        raise ValueError(f"unknown endpoint {params.get('endpoint')!r}; known: {sorted(known_endpoints(request.app))}")
    fault = request.app["faults"].add(params)
    return reply(fault.view())


async def list_faults(request):
    return reply({"faults": [f.view() for f in request.app["faults"].armed]})


async def clear_faults(request):
    request.app["faults"].clear()
    return reply({"ok": True})


def _since(request) -> int:
    return int(request.query.get("since", 0))


async def requests_(request):
    q = request.query
    out = [e for e in request.app["log"].requests if e["seq"] > _since(request)
           and ("path" not in q or e["path"].endswith(q["path"]))
           and ("endpoint" not in q or e["endpoint"] == q["endpoint"])
           and ("method" not in q or e["method"] == q["method"])]
    return reply({"requests": out})


async def clear_requests(request):
    request.app["log"].clear()
    return reply({"ok": True})


async def frames(request):
    conn = request.query.get("conn")
    out = [f for f in request.app["log"].frames if f["seq"] > _since(request)
           and (conn is None or str(f["conn"]) == conn)]
    return reply({"frames": out})


async def realtime_state(request):
    rt = request.app["realtime"]
    return reply({"connections": [c.view() for c in rt.conns.values()], "broadcasts": rt.sent_broadcasts})


async def realtime_send(request):
    rt = request.app["realtime"]
    data = await body(request)
    if "conn" in data:
        targets = [rt.conns[int(data["conn"])]]
    elif "computer_id" in data:
        topic = "realtime:" + computer(request, data["computer_id"]).topic
        targets = [c for c in rt.conns.values() if topic in c.topics]
    else:
        targets = [c for c in rt.conns.values() if not c.ws.closed]
    for conn in targets:
        rt.inject(conn, data["kind"], data.get("data"))
    return reply({"sent": len(targets)})


async def broadcast(request):
    data = await body(request)
    comp = computer(request, data["computer_id"])
    n = request.app["realtime"].broadcast(comp.topic, data["event"], data.get("payload", {}))
    return reply({"delivered": n})


def routes() -> list:
    return [
        ("POST", P + "/reset", reset),
        ("GET", P + "/info", info),
        ("POST", P + "/settings", settings),
        ("POST", P + "/clock", clock),
        ("POST", P + "/accounts", add_account),
        ("POST", P + "/users", add_user),
        ("POST", P + "/computers", add_computer),
        ("GET", P + "/computers", list_computers),
        ("GET", P + "/computers/{computer_id}", get_computer),
        ("POST", P + "/computers/{computer_id}", update_computer),
        ("POST", P + "/computers/{computer_id}/revoke", revoke_computer),
        ("POST", P + "/pairing_codes", add_pairing_code),
        ("GET", P + "/pairing", pairing),
        ("POST", P + "/qr/accept", accept_qr),
        ("POST", P + "/authorize", authorize),
        ("GET", P + "/authorizations", authorizations),
        ("POST", P + "/jobs", add_job),
        ("GET", P + "/jobs", list_jobs),
        ("GET", P + "/jobs/{job_id}", get_job),
        ("POST", P + "/jobs/{job_id}/cancel", cancel_job),
        ("POST", P + "/faults", add_fault),
        ("GET", P + "/faults", list_faults),
        ("DELETE", P + "/faults", clear_faults),
        ("GET", P + "/requests", requests_),
        ("DELETE", P + "/requests", clear_requests),
        ("GET", P + "/frames", frames),
        ("GET", P + "/realtime", realtime_state),
        ("POST", P + "/realtime/send", realtime_send),
        ("POST", P + "/broadcast", broadcast),
    ]
