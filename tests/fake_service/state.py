"""In-memory state of the stand-in service: accounts, users, computers, jobs, pairings.

Everything lives in one `State` object owned by the server's event loop; handlers and the
control interface call its methods directly (no locking needed on a single loop).
Time comes from `Clock`, which tests move forward instead of waiting.
"""

from __future__ import annotations

import base64
import datetime
import hashlib
import itertools
import secrets
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

DEFAULT_ANON_KEY = (
    # A JWT-shaped test key of 208 characters (header.payload.signature), the size of the
    # service's anonymous key. It protects nothing: this service only listens on loopback.
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJrZWx2cmEtZmFrZSIsInJlZiI6ImZha2Utc2VydmljZSIsInJvbGUiOiJhbm9uIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjIwMDAwMDAwMDB9."
    "ZmFrZS1zZXJ2aWNlLXNpZ25hdHVyZS1ub3QtYS1zZWNyZXQtMA"
)

REGION = "eu-central-1"

# Statuses of a job at the service. "queued" waits for a claim; the next three are in flight;
# the last four are final.
QUEUED = "queued"
IN_FLIGHT = ("transferring", "sending", "printing")
FINAL = ("completed", "failed", "cancelled", "uncertain")
REPORTABLE = ("sending", "printing") + FINAL
RANK = {"transferring": 0, "sending": 1, "printing": 2}


class Clock:
    """Wall clock plus an offset that the control interface can advance."""

    def __init__(self) -> None:
        self.offset = 0.0

    def now(self) -> float:
        return time.time() + self.offset

    def advance(self, seconds: float) -> None:
        self.offset += seconds

    def iso(self, t: float) -> str:
        dt = datetime.datetime.fromtimestamp(t, tz=datetime.timezone.utc)
        return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


class ServiceError(Exception):
    """An answer outside 2xx with a JSON body {"error": code, ...extra}."""

    def __init__(self, status: int, code: str, **extra: Any) -> None:
        super().__init__(code)
        self.status = status
        self.code = code
        self.extra = extra

    def body(self) -> dict:
        return {"error": self.code, **self.extra}


def _token(prefix: str) -> str:
    return prefix + secrets.token_urlsafe(24)


def version_tuple(text: str) -> tuple:
    parts = []
    for piece in str(text).split("."):
        digits = "".join(itertools.takewhile(str.isdigit, piece))
        parts.append(int(digits) if digits else 0)
    return tuple(parts)


def pkce_challenge(verifier: str) -> str:
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def make_pdf(size: Optional[int] = None, text: str = "Kelvra test page") -> bytes:
    """A one-page PDF; with `size`, padded with comment lines to exactly that many bytes.

    Sizes below the smallest valid document give a "%PDF-" prefix padded with spaces (or a
    cut-off prefix), which is what tests of tiny or broken files need."""
    safe = "".join(c for c in text if 32 <= ord(c) < 127 and c not in "()\\")
    stream = f"BT /F1 24 Tf 72 720 Td ({safe}) Tj ET".encode()

    def build(padding: bytes) -> bytes:
        head = b"%PDF-1.4\n"
        objs = [
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
            b"/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
            b"<< /Length " + str(len(stream)).encode() + b" >>\nstream\n" + stream + b"\nendstream",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        ]
        # The padding is copied once, at the join: documents of many MiB are made quickly.
        out = bytearray()
        offsets = []
        for i, body in enumerate(objs, start=1):
            offsets.append(len(head) + len(padding) + len(out))
            out += f"{i} 0 obj\n".encode() + body + b"\nendobj\n"
        xref = len(head) + len(padding) + len(out)
        out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n".encode()
        for off in offsets:
            out += f"{off:010d} 00000 n \n".encode()
        out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
        return b"".join((head, padding, out))

    base = build(b"")
    if size is None or size == len(base):
        return base
    if size < len(base):
        return (b"%PDF-1.4\n" + b" " * size)[:size]
    # The startxref number can grow by a digit with the padding; trailing line ends after
    # %%EOF (which readers ignore) make up any difference.
    # Only the startxref number changes length with the padding, so the length of a build is
    # known without making it.
    xref0 = int(base.rsplit(b"startxref\n", 1)[1].split(b"\n", 1)[0])

    def length(pad: int) -> int:
        return len(base) + pad + len(str(xref0 + pad)) - len(str(xref0))

    pad = size - len(base)
    while length(pad) > size:
        pad -= length(pad) - size
    out = build(_padding(pad))
    return out + b"\n" * (size - len(out))


def _padding(n: int) -> bytes:
    """Comment lines of 73 bytes and a shorter last one (a lone line end for 1 byte); built
    whole, since a document of many MiB must not hold the server up for long."""
    full, rest = divmod(max(n, 0), 73)
    last = b"" if rest == 0 else b"\n" if rest == 1 else b"%" + b"x" * (rest - 2) + b"\n"
    return (b"%" + b"x" * 71 + b"\n") * full + last


@dataclass
class Account:
    id: str
    email: str
    name: str
    computer_limit: Optional[int] = None
    members: list = field(default_factory=list)


@dataclass
class User:
    id: str
    email: str
    password: str
    account_id: str


@dataclass
class Computer:
    id: str
    account_id: str
    name: str
    device_token: str
    topic: str
    install_id: Optional[str] = None
    heartbeat_seconds: Optional[int] = None  # None: the service-wide setting
    latest_release: Any = "default"  # "default": the service-wide setting
    revoked: bool = False
    online: bool = False
    last_device: Optional[dict] = None
    heartbeats: int = 0
    offline_reasons: list = field(default_factory=list)
    printer_report: Any = None
    printer_reports: int = 0
    logs: list = field(default_factory=list)


@dataclass
class Job:
    id: str
    computer_id: str
    content: bytes
    copies: int = 1
    page_count: int = 1
    options: dict = field(default_factory=dict)
    title: Optional[str] = None
    printer_system_name: Optional[str] = None
    printer_id: Optional[str] = None
    file_size: Any = "auto"  # "auto": len(content); else the stated value or None
    file_sha256: Any = "auto"  # "auto": digest of content; else the stated value or None
    content_sha256: Optional[str] = None  # the digest of content, once computed
    no_download_url: bool = False
    status: str = QUEUED
    claim_token: Optional[str] = None
    cancel_requested: bool = False
    os_job_id: Optional[str] = None
    history: list = field(default_factory=list)
    download_tokens: set = field(default_factory=set)
    claims: int = 0
    releases: list = field(default_factory=list)


@dataclass
class CodeSession:
    id: str
    secret: str
    expires_at: float
    max_attempts: int
    wrong: int = 0


@dataclass
class PairingCode:
    code: str
    account_id: str
    expires_at: float
    name: Optional[str] = None
    used: bool = False
    reusable: bool = False  # the demo's code pairs again and again (after an unpairing, too)


@dataclass
class QrPairing:
    code: str
    poll_secret: str
    expires_at: float
    device: dict
    state: str = "waiting"  # waiting -> accepted -> collected
    result: Optional[dict] = None


@dataclass
class Authorization:
    id: str
    provider: str
    redirect_to: str
    code_challenge: str
    code_challenge_method: str
    created: float
    decision: Any = None  # set when completed: ("code", auth code) or ("error", text)
    event: Any = None  # asyncio.Event the waiting browser request sleeps on


class State:
    def __init__(self, public_base: str = "", anon_key: str = DEFAULT_ANON_KEY) -> None:
        self.public_base = public_base
        self.anon_key = anon_key
        self.clock = Clock()
        # Hooks set by the server: broadcast(computer, event, payload) and close_topic(topic).
        self.broadcast: Callable[[Computer, str, dict], None] = lambda c, e, p: None
        self.demo_printer_hint: Optional[str] = None
        self.reset()

    # ---- set-up -------------------------------------------------------------------------

    def reset(self) -> None:
        self.clock.offset = 0.0
        self.settings = {
            "heartbeat_seconds": 60,
            "latest_release": None,
            "min_agent_version": "0.0.0",
            "max_attempts": 5,
            "lockout_seconds": 60,
            "session_ttl": 600,
            "code_ttl": 600,
            "qr_ttl": 600,
            "download_ttl": 3600,
            "authorize_auto_email": None,
            "realtime_url": None,  # None: this server's own address
        }
        self.accounts: dict[str, Account] = {}
        self.users: dict[str, User] = {}  # by e-mail
        self.computers: dict[str, Computer] = {}
        self.tokens: dict[str, str] = {}  # device token -> computer id (live ones only)
        self.revoked_tokens: set[str] = set()
        self.jobs: dict[str, Job] = {}
        self.sessions: dict[str, CodeSession] = {}
        self.codes: dict[str, PairingCode] = {}
        self.lockouts: dict[str, float] = {}  # install id -> end of lock-out
        self.qr: dict[str, QrPairing] = {}  # by poll secret
        self.access_tokens: dict[str, str] = {}  # access token -> user e-mail
        self.authorizations: dict[str, Authorization] = {}
        self.auth_codes: dict[str, tuple] = {}  # auth code -> (user e-mail, challenge)
        self._ids = itertools.count(1)

    def next_id(self, prefix: str) -> str:
        return f"{prefix}-{next(self._ids)}"

    def add_account(self, email: str, name: Optional[str] = None, computer_limit=None,
                    members=None, account_id: Optional[str] = None) -> Account:
        acc = Account(id=account_id or self.next_id("acc"), email=email, name=name or email,
                      computer_limit=computer_limit,
                      members=list(members) if members is not None else [{"email": email}])
        self.accounts[acc.id] = acc
        return acc

    def add_user(self, email: str, password: str, account_id: Optional[str] = None) -> User:
        if account_id is None:
            account_id = self.add_account(email).id
        elif account_id not in self.accounts:
            raise ServiceError(404, "account_not_found")
        user = User(id=self.next_id("user"), email=email, password=password, account_id=account_id)
        self.users[email] = user
        return user

    def account_of(self, ref: Optional[str]) -> Account:
        """An account by id or by owner e-mail."""
        if ref in self.accounts:
            return self.accounts[ref]
        for acc in self.accounts.values():
            if acc.email == ref:
                return acc
        if ref in self.users:
            return self.accounts[self.users[ref].account_id]
        raise ServiceError(404, "account_not_found")

    def realtime_config(self, comp: Computer) -> dict:
        url = self.settings["realtime_url"] or self.public_base
        return {"url": url, "key": self.anon_key, "topic": comp.topic}

    def add_computer(self, account: Account, name: str, install_id: Optional[str] = None,
                     device_token: Optional[str] = None, computer_id: Optional[str] = None) -> Computer:
        # Pairing the same installation into the same account again keeps its record and
        # replaces its token; the old token stops working.
        if install_id is not None and computer_id is None:
            for comp in self.computers.values():
                if comp.account_id == account.id and comp.install_id == install_id and not comp.revoked:
                    self.tokens.pop(comp.device_token, None)
                    self.revoked_tokens.add(comp.device_token)
                    comp.device_token = device_token or _token("dev_")
                    comp.name = name
                    self.tokens[comp.device_token] = comp.id
                    return comp
        cid = computer_id or self.next_id("comp")
        if cid in self.computers:
            raise ServiceError(409, "computer_exists")
        comp = Computer(id=cid, account_id=account.id, name=name,
                        device_token=device_token or _token("dev_"), topic=f"agent:{cid}",
                        install_id=install_id)
        self.computers[cid] = comp
        self.tokens[comp.device_token] = cid
        return comp

    def live_computers(self, account: Account) -> list:
        return [c for c in self.computers.values() if c.account_id == account.id and not c.revoked]

    def pairing_result(self, comp: Computer) -> dict:
        acc = self.accounts[comp.account_id]
        return {
            "computer_id": comp.id,
            "computer_name": comp.name,
            "device_token": comp.device_token,
            "realtime": self.realtime_config(comp),
            "email": acc.email,
        }

    def revoke_computer(self, comp: Computer, broadcast: bool = True) -> None:
        if comp.revoked:
            return
        comp.revoked = True
        comp.online = False
        self.tokens.pop(comp.device_token, None)
        self.revoked_tokens.add(comp.device_token)
        if broadcast:
            self.broadcast(comp, "revoked", {})

    def computer_by_token(self, token: Optional[str]) -> Computer:
        cid = self.tokens.get(token or "")
        if cid is None:
            raise ServiceError(401, "revoked")
        return self.computers[cid]

    # ---- documents ----------------------------------------------------------------------

    def job_file_size(self, job: Job):
        return len(job.content) if job.file_size == "auto" else job.file_size

    def job_sha256(self, job: Job):
        if job.file_sha256 != "auto":
            return job.file_sha256
        # The content never changes: hash it once, not at every view of the job.
        if job.content_sha256 is None:
            job.content_sha256 = hashlib.sha256(job.content).hexdigest()
        return job.content_sha256

    def fresh_download_url(self, job: Job) -> Optional[str]:
        if job.no_download_url:
            return None
        token = secrets.token_urlsafe(18)
        job.download_tokens.add((token, self.clock.now() + self.settings["download_ttl"]))
        return f"{self.public_base}/storage/v1/object/sign/documents/{job.id}.pdf?token={token}"

    def document_for(self, job_id: str, token: str) -> Job:
        job = self.jobs.get(job_id)
        if job is None:
            raise ServiceError(404, "not_found")
        now = self.clock.now()
        if not any(t == token and exp >= now for t, exp in job.download_tokens):
            raise ServiceError(403, "invalid_signature")
        return job

    # ---- jobs ---------------------------------------------------------------------------

    def add_job(self, comp: Computer, **params: Any) -> Job:
        job_id = params.pop("id", None) or self.next_id("job")
        if job_id in self.jobs:
            raise ServiceError(409, "job_exists")
        content = params.pop("content", None)
        size = params.pop("size", None)
        title = params.get("title")
        if content is None:
            content = make_pdf(size, title or f"Kelvra test page {job_id}")
        job = Job(id=job_id, computer_id=comp.id, content=content, **params)
        self._history(job, QUEUED, None)
        self.jobs[job.id] = job
        self.broadcast(comp, "jobs", {"job_id": job.id})
        return job

    def _history(self, job: Job, status: str, detail: Any, **extra: Any) -> None:
        job.history.append({"status": status, "detail": detail, "at": self.clock.iso(self.clock.now()), **extra})

    def claimed_job(self, job: Job) -> dict:
        return {
            "id": job.id,
            "claim_token": job.claim_token,
            "status": job.status,
            "printer_id": job.printer_id,
            "printer_system_name": job.printer_system_name,
            "copies": job.copies,
            "page_count": job.page_count,
            "options": job.options,
            "file_size": self.job_file_size(job),
            "file_sha256": self.job_sha256(job),
            "download_url": self.fresh_download_url(job),
            "cancel_requested": job.cancel_requested,
            "title": job.title,
        }

    def jobs_of(self, comp: Computer) -> list:
        return [j for j in self.jobs.values() if j.computer_id == comp.id]

    def claim(self, comp: Computer) -> Optional[Job]:
        for job in self.jobs_of(comp):
            if job.status == QUEUED:
                job.status = "transferring"
                job.claim_token = _token("claim_")
                job.claims += 1
                self._history(job, "transferring", None)
                return job
        return None

    def owned_job(self, comp: Computer, job_id: str, claim_token: Any) -> Job:
        job = self.jobs.get(job_id)
        if job is None:
            raise ServiceError(404, "job_not_found")
        if job.computer_id != comp.id or job.claim_token is None or job.claim_token != claim_token:
            raise ServiceError(409, "not_claimed")
        return job

    def report_status(self, comp: Computer, job_id: str, claim_token: Any, status: Any, detail: Any) -> Job:
        if status not in REPORTABLE:
            raise ServiceError(400, "invalid_status")
        if not isinstance(detail, dict):
            raise ServiceError(400, "invalid_detail")
        job = self.owned_job(comp, job_id, claim_token)
        if job.status in FINAL:
            # A final report sent again (the agent resends until it sees it accepted) is
            # accepted when it repeats the same status; anything else is refused.
            if status != job.status:
                raise ServiceError(409, "job_finished")
            self._history(job, status, detail, repeated=True)
            return job
        if status in RANK and RANK[status] < RANK[job.status]:
            raise ServiceError(409, "invalid_transition")
        job.status = status
        if isinstance(detail.get("os_job_id"), str):
            job.os_job_id = detail["os_job_id"]
        self._history(job, status, detail)
        return job

    def release(self, comp: Computer, job_id: str, claim_token: Any, reason: Any) -> Job:
        job = self.owned_job(comp, job_id, claim_token)
        if job.status in FINAL:
            raise ServiceError(409, "job_finished")
        job.status = QUEUED
        job.claim_token = None
        job.download_tokens.clear()
        job.releases.append(reason)
        self._history(job, QUEUED, None, release_reason=reason)
        return job

    def inflight(self, comp: Computer) -> list:
        return [
            {"id": j.id, "status": j.status, "claim_token": j.claim_token,
             "os_job_id": j.os_job_id, "cancel_requested": j.cancel_requested}
            for j in self.jobs_of(comp) if j.status in IN_FLIGHT
        ]

    def cancel_ids(self, comp: Computer) -> list:
        return [j.id for j in self.jobs_of(comp) if j.status in IN_FLIGHT and j.cancel_requested]

    def queued_count(self, comp: Computer) -> int:
        return sum(1 for j in self.jobs_of(comp) if j.status == QUEUED)

    def request_cancel(self, job: Job) -> None:
        job.cancel_requested = True
        if job.status == QUEUED:
            # Never handed out: the service ends it itself.
            job.status = "cancelled"
            self._history(job, "cancelled", None, by="service")
            return
        if job.status in IN_FLIGHT:
            comp = self.computers.get(job.computer_id)
            if comp is not None:
                self.broadcast(comp, "cancel", {"job_id": job.id})

    def job_view(self, job: Job) -> dict:
        return {
            "id": job.id,
            "computer_id": job.computer_id,
            "status": job.status,
            "claim_token": job.claim_token,
            "cancel_requested": job.cancel_requested,
            "os_job_id": job.os_job_id,
            "copies": job.copies,
            "page_count": job.page_count,
            "options": job.options,
            "title": job.title,
            "printer_system_name": job.printer_system_name,
            "printer_id": job.printer_id,
            "file_size": self.job_file_size(job),
            "file_sha256": self.job_sha256(job),
            "content_size": len(job.content),
            "claims": job.claims,
            "releases": job.releases,
            "history": job.history,
        }

    def computer_view(self, comp: Computer) -> dict:
        return {
            "id": comp.id,
            "account_id": comp.account_id,
            "name": comp.name,
            "device_token": comp.device_token,
            "realtime": self.realtime_config(comp),
            "install_id": comp.install_id,
            "revoked": comp.revoked,
            "online": comp.online,
            "heartbeats": comp.heartbeats,
            "last_device": comp.last_device,
            "offline_reasons": comp.offline_reasons,
            "printer_report": comp.printer_report,
            "printer_reports": comp.printer_reports,
            "logs": comp.logs,
            "heartbeat_seconds": self.heartbeat_seconds(comp),
            "latest_release": self.latest_release(comp),
        }

    def heartbeat_seconds(self, comp: Computer) -> int:
        return self.settings["heartbeat_seconds"] if comp.heartbeat_seconds is None else comp.heartbeat_seconds

    def latest_release(self, comp: Computer):
        return self.settings["latest_release"] if comp.latest_release == "default" else comp.latest_release

    def session_info(self, comp: Computer) -> dict:
        acc = self.accounts[comp.account_id]
        return {
            "computer": {"id": comp.id, "name": comp.name},
            "account": {"id": acc.id, "email": acc.email, "name": acc.name},
            "realtime": self.realtime_config(comp),
            "heartbeat_seconds": self.heartbeat_seconds(comp),
            "latest_release": self.latest_release(comp),
            "members": acc.members,
        }
