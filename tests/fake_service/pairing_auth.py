"""Pairing calls of the agent API and the authentication endpoints under "/auth/v1"."""

from __future__ import annotations

import asyncio
import secrets
from typing import Optional
from urllib.parse import urlencode, urlsplit, urlunsplit, parse_qsl

from aiohttp import web

from agent_api import API_PREFIX, bearer, check_device, check_keys, json_body, reply, state_of
from state import (Authorization, CodeSession, PairingCode, QrPairing, ServiceError, State,
                   pkce_challenge, version_tuple)

AUTHORIZE_HOLD_SECONDS = 600


def new_code(st: State) -> str:
    while True:
        code = f"{secrets.randbelow(10 ** 6):06d}"
        if code not in st.codes and all(q.code != code for q in st.qr.values()):
            return code


def seed_code(st: State, account_ref: str, code: Optional[str] = None,
              expires_in: Optional[float] = None, name: Optional[str] = None) -> PairingCode:
    acc = st.account_of(account_ref)
    ttl = st.settings["code_ttl"] if expires_in is None else expires_in
    pc = PairingCode(code=code or new_code(st), account_id=acc.id, expires_at=st.clock.now() + ttl, name=name)
    st.codes[pc.code] = pc
    return pc


def no_token(request: web.Request) -> None:
    check_keys(request)
    # Pairing calls are made without any token; one here means the agent leaked a token.
    if bearer(request) is not None:
        raise ServiceError(400, "unexpected_token")


def check_version(st: State, device: dict) -> None:
    if version_tuple(device["agent_version"]) < version_tuple(st.settings["min_agent_version"]):
        raise ServiceError(426, "update_required")


def check_limit(st: State, account, device: dict) -> None:
    # An installation paired again keeps its place, so it does not count against the limit.
    others = [c for c in st.live_computers(account) if c.install_id != device.get("install_id")]
    if account.computer_limit is not None and len(others) >= account.computer_limit:
        raise ServiceError(403, "computer_limit_reached")


def name_for(name, device: dict, fallback: Optional[str]) -> str:
    for candidate in (name, fallback, device.get("suggested_name"), device.get("hostname")):
        if isinstance(candidate, str) and candidate:
            return candidate
    return "Computer"


def pair(st: State, account, name, device: dict) -> dict:
    comp = st.add_computer(account, name, install_id=device.get("install_id"))
    comp.last_device = device
    return st.pairing_result(comp)


# ---- code pairing -------------------------------------------------------------------------

async def pair_session(request: web.Request) -> web.Response:
    no_token(request)
    json_body(request)
    st = state_of(request)
    now = st.clock.now()
    sess = CodeSession(id=st.next_id("psess"), secret=secrets.token_urlsafe(24),
                       expires_at=now + st.settings["session_ttl"], max_attempts=st.settings["max_attempts"])
    st.sessions[sess.id] = sess
    return reply({"session_id": sess.id, "session_secret": sess.secret,
                  "expires_at": st.clock.iso(sess.expires_at), "max_attempts": sess.max_attempts})


async def pair_code(request: web.Request) -> web.Response:
    no_token(request)
    body = json_body(request, "code", "device", "name", "session_id", "session_secret")
    st = state_of(request)
    now = st.clock.now()
    sess = st.sessions.get(body.get("session_id"))
    if sess is None or not isinstance(body.get("session_secret"), str) or body["session_secret"] != sess.secret:
        raise ServiceError(400, "session_invalid")
    if now > sess.expires_at:
        raise ServiceError(410, "session_expired")
    device = check_device(body.get("device"))
    name = body.get("name")
    if name is not None and not isinstance(name, str):
        raise ServiceError(400, "invalid_name")
    lock_end = st.lockouts.get(device["install_id"], 0)
    if now < lock_end:
        raise ServiceError(429, "retry_later", message=str(int(lock_end - now + 0.999)))
    if sess.wrong >= sess.max_attempts:
        raise ServiceError(429, "too_many_attempts")
    check_version(st, device)
    code = body.get("code")
    pc = st.codes.get(code) if isinstance(code, str) else None
    if pc is None or pc.used or now > pc.expires_at:
        sess.wrong += 1
        left = sess.max_attempts - sess.wrong
        if left <= 0 and st.settings["lockout_seconds"] > 0:
            st.lockouts[device["install_id"]] = now + st.settings["lockout_seconds"]
        raise ServiceError(400, "invalid_code", attempts_left=left)
    acc = st.accounts[pc.account_id]
    check_limit(st, acc, device)
    pc.used = not pc.reusable
    del st.sessions[sess.id]
    return reply(pair(st, acc, name_for(name, device, pc.name), device))


# ---- QR pairing -----------------------------------------------------------------------------

async def pair_start(request: web.Request) -> web.Response:
    no_token(request)
    body = json_body(request, "device")
    st = state_of(request)
    device = check_device(body.get("device"))
    check_version(st, device)
    qr = QrPairing(code=new_code(st), poll_secret=secrets.token_urlsafe(24),
                   expires_at=st.clock.now() + st.settings["qr_ttl"], device=device)
    st.qr[qr.poll_secret] = qr
    return reply({"code": qr.code, "poll_secret": qr.poll_secret, "expires_at": st.clock.iso(qr.expires_at),
                  "qr": f"kelvra://pair?code={qr.code}"})


async def pair_collect(request: web.Request) -> web.Response:
    no_token(request)
    body = json_body(request, "poll_secret")
    st = state_of(request)
    qr = st.qr.get(body.get("poll_secret")) if isinstance(body.get("poll_secret"), str) else None
    if qr is None:
        return reply({"state": "unknown"})
    if qr.state == "accepted":
        qr.state = "collected"
        return reply({"state": "paired", **qr.result})
    if qr.state == "collected":
        return reply({"state": "collected"})
    if st.clock.now() > qr.expires_at:
        return reply({"state": "expired"})
    return reply({"state": "waiting"})


def accept_qr(st: State, account_ref: str, code: Optional[str] = None, name: Optional[str] = None) -> dict:
    """The phone accepts a waiting QR pairing (by its code, or the newest waiting one)."""
    acc = st.account_of(account_ref)
    waiting = [q for q in st.qr.values() if q.state == "waiting" and st.clock.now() <= q.expires_at]
    if code is not None:
        waiting = [q for q in waiting if q.code == code]
    if not waiting:
        raise ServiceError(404, "no_waiting_pairing")
    qr = waiting[-1]
    check_limit(st, acc, qr.device)
    qr.result = pair(st, acc, name_for(name, qr.device, None), qr.device)
    qr.state = "accepted"
    return {"code": qr.code, **qr.result}


# ---- direct pairing after a sign-in ----------------------------------------------------------

async def pair_direct(request: web.Request) -> web.Response:
    check_keys(request)
    st = state_of(request)
    email = st.access_tokens.get(bearer(request) or "")
    if email is None:
        raise ServiceError(401, "invalid_token")
    body = json_body(request, "device", "name")
    device = check_device(body.get("device"))
    name = body.get("name")
    if name is not None and not isinstance(name, str):
        raise ServiceError(400, "invalid_name")
    check_version(st, device)
    acc = st.accounts[st.users[email].account_id]
    check_limit(st, acc, device)
    return reply(pair(st, acc, name_for(name, device, None), device))


# ---- authentication ---------------------------------------------------------------------------

def auth_error(status: int, code: str, description: str) -> web.Response:
    return reply({"error": code, "error_description": description}, status)


def session_for(st: State, email: str) -> dict:
    user = st.users[email]
    token = "at_" + secrets.token_urlsafe(24)
    st.access_tokens[token] = email
    return {
        "access_token": token,
        "token_type": "bearer",
        "expires_in": 3600,
        "refresh_token": "rt_" + secrets.token_urlsafe(12),
        "user": {"id": user.id, "email": user.email, "aud": "authenticated"},
    }


async def token(request: web.Request) -> web.Response:
    st = state_of(request)
    if request.headers.get("apikey") != st.anon_key:
        return auth_error(401, "invalid_apikey", "Invalid API key")
    # The sign-in calls carry no token of any kind; one here means the agent leaked a token.
    if "authorization" in request.headers:
        return auth_error(400, "unexpected_token", "token calls take no bearer token")
    grant = request.query.get("grant_type")
    keys = {"password": ("email", "password"), "pkce": ("auth_code", "code_verifier")}.get(grant)
    if keys is None:
        return auth_error(400, "unsupported_grant_type", "unsupported grant type")
    try:
        body = json_body(request, *keys)
    except ServiceError as e:
        return auth_error(400, e.code, "expected a JSON object with " + " and ".join(keys))
    if grant == "password":
        user = st.users.get(body.get("email")) if isinstance(body.get("email"), str) else None
        if user is None or body.get("password") != user.password:
            return auth_error(400, "invalid_grant", "Invalid login credentials")
        return reply(session_for(st, user.email))
    if grant == "pkce":
        entry = st.auth_codes.get(body.get("auth_code")) if isinstance(body.get("auth_code"), str) else None
        if entry is None:
            return auth_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found")
        email, challenge = entry
        verifier = body.get("code_verifier")
        if not isinstance(verifier, str) or pkce_challenge(verifier) != challenge:
            return auth_error(400, "bad_code_verifier",
                              "code challenge does not match previously saved code verifier")
        del st.auth_codes[body["auth_code"]]
        return reply(session_for(st, email))
    return auth_error(400, "unsupported_grant_type", "unsupported grant type")


def redirect_location(redirect_to: str, params: dict) -> str:
    parts = urlsplit(redirect_to)
    query = parse_qsl(parts.query, keep_blank_values=True) + list(params.items())
    return urlunsplit((parts.scheme, parts.netloc, parts.path, urlencode(query), parts.fragment))


def complete_authorization(st: State, email: Optional[str] = None, auth_id: Optional[str] = None,
                           error: Optional[str] = None) -> dict:
    """The browser step ends: sign the user in (or refuse with `error`)."""
    pending = [a for a in st.authorizations.values() if a.decision is None]
    if auth_id is not None:
        pending = [a for a in pending if a.id == auth_id]
    if not pending:
        raise ServiceError(404, "no_pending_authorization")
    auth = pending[0]
    if error is not None:
        auth.decision = ("error", error)
    else:
        if email not in st.users:
            raise ServiceError(404, "user_not_found")
        code = secrets.token_urlsafe(18)
        st.auth_codes[code] = (email, auth.code_challenge)
        auth.decision = ("code", code)
    auth.event.set()
    return {"id": auth.id, "decision": list(auth.decision)}


async def authorize(request: web.Request) -> web.Response:
    st = state_of(request)
    q = request.query
    provider, redirect_to = q.get("provider"), q.get("redirect_to")
    challenge, method = q.get("code_challenge"), q.get("code_challenge_method", "")
    if provider not in ("apple", "google"):
        return auth_error(400, "validation_failed", "Unsupported provider: provider is not enabled")
    if not redirect_to or not challenge or method.lower() != "s256":
        return auth_error(400, "validation_failed", "redirect_to, code_challenge and s256 are required")
    # Only loopback callbacks are redirected to, so the service is no open redirector.
    if urlsplit(redirect_to).scheme != "http" or urlsplit(redirect_to).hostname not in ("127.0.0.1", "localhost"):
        return auth_error(400, "validation_failed", "redirect_to is not an allowed address")
    auth = Authorization(id=st.next_id("auth"), provider=provider, redirect_to=redirect_to,
                         code_challenge=challenge, code_challenge_method=method, created=st.clock.now())
    auth.event = asyncio.Event()
    st.authorizations[auth.id] = auth
    if st.settings["authorize_auto_email"]:
        complete_authorization(st, st.settings["authorize_auto_email"], auth.id)
    # The browser waits here while the user signs in with the provider; a test (or the demo)
    # ends that step through the control interface.
    try:
        await asyncio.wait_for(auth.event.wait(), AUTHORIZE_HOLD_SECONDS)
    except asyncio.TimeoutError:
        return auth_error(408, "timeout", "sign-in not completed")
    kind, value = auth.decision
    params = {"code": value} if kind == "code" else {"error": value, "error_description": "sign-in refused"}
    raise web.HTTPFound(redirect_location(redirect_to, params))


def routes() -> list:
    p = API_PREFIX
    return [
        ("POST", p + "/pair/session", pair_session, "/pair/session"),
        ("POST", p + "/pair/code", pair_code, "/pair/code"),
        ("POST", p + "/pair/start", pair_start, "/pair/start"),
        ("POST", p + "/pair/collect", pair_collect, "/pair/collect"),
        ("POST", p + "/pair/direct", pair_direct, "/pair/direct"),
        ("POST", "/auth/v1/token", token, "/auth/v1/token"),
        ("GET", "/auth/v1/authorize", authorize, "/auth/v1/authorize"),
    ]
