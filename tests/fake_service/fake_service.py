"""Client of the fake Kelvra service and pytest fixtures, for the service's own tests and e2e tests.

    import sys; sys.path.insert(0, "<repo>/tests/fake_service")
    from fake_service import FakeService, fake_service_process, fake   # fixtures

`fake_service_process` starts one server per test session (plain HTTP); `fake` resets its state
before each test and hands out the `FakeService`. Only the standard library is used here, so
any test can import this file without the server's own modules.
"""

from __future__ import annotations

import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from typing import Any, Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")
PYTHON = "/usr/bin/python3"
API = "/functions/v1/kelvra/agent-api"


class HttpAnswer:
    def __init__(self, status: int, headers, body: bytes) -> None:
        self.status = status
        self.headers = headers
        self.body = body

    def json(self) -> Any:
        return json.loads(self.body) if self.body else None

    def __repr__(self) -> str:
        return f"HttpAnswer({self.status}, {self.body[:200]!r})"


class FakeService:
    """A running server process and a thin client of its control interface."""

    def __init__(self, tls: bool = False, demo: bool = False, extra_args=(),
                 tls_files: Optional[tuple[str, str]] = None) -> None:
        # tls_files: (certificate, key) to serve HTTPS with, in place of a fresh self-signed pair.
        self.tls = tls or tls_files is not None
        self.tls_files = tls_files
        self.demo = demo
        self.extra_args = list(extra_args)
        self.proc: Optional[subprocess.Popen] = None
        self.tmp = tempfile.mkdtemp(prefix="fake-kelvra-")
        self.port: Optional[int] = None
        self.cert: Optional[str] = None
        self.info: dict = {}

    # ---- process ----------------------------------------------------------------------

    def start(self, timeout: float = 120.0) -> "FakeService":
        port_file = os.path.join(self.tmp, "port")
        cmd = [PYTHON, SERVER, "--port", "0", "--port-file", port_file] + self.extra_args
        if self.tls_files is not None:
            cmd += ["--tls-cert", self.tls_files[0], "--tls-key", self.tls_files[1]]
            self.cert = self.tls_files[0]
        elif self.tls:
            cmd += ["--tls-dir", os.path.join(self.tmp, "tls")]
            self.cert = os.path.join(self.tmp, "tls", "cert.pem")
        if self.demo:
            cmd += ["--demo"]
        self.log_path = os.path.join(self.tmp, "server.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("fake service did not start:\n" + self.server_output())
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read().strip())
        self.info = self.control("GET", "/info")
        return self

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if getattr(self, "_log", None):
            self._log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server_output(self) -> str:
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # ---- addresses --------------------------------------------------------------------

    @property
    def base_url(self) -> str:
        """What the agent's `supabase_url` is set to."""
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    @property
    def anon_key(self) -> str:
        return self.info["anon_key"]

    @property
    def ws_url(self) -> str:
        return f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.port}/realtime/v1/websocket?apikey={self.anon_key}&vsn=1.0.0"

    # ---- raw HTTP -----------------------------------------------------------------------

    def _context(self) -> Optional[ssl.SSLContext]:
        if not self.tls:
            return None
        return ssl.create_default_context(cafile=self.cert)

    def http(self, method: str, path: str, body: Optional[bytes] = None, headers: Optional[dict] = None,
             timeout: float = 60.0) -> HttpAnswer:
        """One request to the server; any status comes back as an answer, never as an exception."""
        req = urllib.request.Request(self.base_url + path, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=self._context()) as r:
                return HttpAnswer(r.status, r.headers, r.read())
        except urllib.error.HTTPError as e:
            return HttpAnswer(e.code, e.headers, e.read())

    def control(self, method: str, path: str, body: Any = None) -> Any:
        data = None if body is None else json.dumps(body).encode()
        ans = self.http(method, "/_control" + path, data, {"content-type": "application/json"})
        if ans.status != 200:
            raise RuntimeError(f"control {method} {path} failed: {ans.status} {ans.body!r}")
        return ans.json()

    def api(self, method: str, path: str, body: Any = None, token: Optional[str] = None,
            apikey: Any = True, region: Optional[str] = "eu-central-1", raw: Optional[bytes] = None) -> HttpAnswer:
        """An agent-API call made the way the agent makes it (for tests of the service itself)."""
        headers = {}
        if apikey:
            headers["apikey"] = self.anon_key if apikey is True else apikey
        if region is not None:
            headers["x-region"] = region
        if token is not None:
            headers["authorization"] = "Bearer " + token
        data = raw
        if data is None and body is not None:
            data = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
        if data is not None:
            headers["content-type"] = "application/json"
        return self.http(method, API + path, data, headers)

    # ---- control helpers ------------------------------------------------------------------

    def reset(self) -> None:
        self.control("POST", "/reset")

    def settings(self, **values) -> dict:
        return self.control("POST", "/settings", values)

    def advance(self, seconds: float) -> dict:
        return self.control("POST", "/clock", {"advance": seconds})

    def add_account(self, email: str, **fields) -> dict:
        return self.control("POST", "/accounts", {"email": email, **fields})

    def add_user(self, email: str, password: str, account: Optional[str] = None) -> dict:
        body = {"email": email, "password": password}
        if account is not None:
            body["account"] = account
        return self.control("POST", "/users", body)

    def add_computer(self, account: str, **fields) -> dict:
        """A computer already paired with `account` (id or e-mail); returns its view with the token."""
        return self.control("POST", "/computers", {"account": account, **fields})

    def computer(self, computer_id: str) -> dict:
        return self.control("GET", f"/computers/{computer_id}")

    def update_computer(self, computer_id: str, **fields) -> dict:
        return self.control("POST", f"/computers/{computer_id}", fields)

    def revoke(self, computer_id: str) -> dict:
        return self.control("POST", f"/computers/{computer_id}/revoke")

    def add_code(self, account: str, code: Optional[str] = None, **fields) -> str:
        body = {"account": account, **fields}
        if code is not None:
            body["code"] = code
        return self.control("POST", "/pairing_codes", body)["code"]

    def pairing(self) -> dict:
        return self.control("GET", "/pairing")

    def accept_qr(self, account: str, code: Optional[str] = None, name: Optional[str] = None) -> dict:
        return self.control("POST", "/qr/accept", {"account": account, "code": code, "name": name})

    def authorize(self, email: Optional[str] = None, error: Optional[str] = None, auth_id: Optional[str] = None) -> dict:
        return self.control("POST", "/authorize", {"email": email, "error": error, "id": auth_id})

    def authorizations(self) -> list:
        return self.control("GET", "/authorizations")["authorizations"]

    def add_job(self, computer_id: str, **params) -> dict:
        """Queue a job: size, content_b64/content_text, file_size, file_sha256, copies, page_count,
        options, title, printer, printer_id, cancel_requested, download_url=None, id."""
        return self.control("POST", "/jobs", {"computer_id": computer_id, **params})

    def job(self, job_id: str) -> dict:
        return self.control("GET", f"/jobs/{job_id}")

    def jobs(self, computer_id: Optional[str] = None) -> list:
        q = f"?computer_id={computer_id}" if computer_id else ""
        return self.control("GET", "/jobs" + q)["jobs"]

    def cancel(self, job_id: str) -> dict:
        return self.control("POST", f"/jobs/{job_id}/cancel")

    def fault(self, endpoint: str, **params) -> dict:
        """Arm a fault for the next `count` calls of `endpoint` (see README for the fields)."""
        return self.control("POST", "/faults", {"endpoint": endpoint, **params})

    def clear_faults(self) -> None:
        self.control("DELETE", "/faults")

    def requests(self, endpoint: Optional[str] = None, since: int = 0) -> list:
        q = f"?since={since}"
        if endpoint is not None:
            q += "&endpoint=" + urllib.request.quote(endpoint, safe="")
        return self.control("GET", "/requests" + q)["requests"]

    def frames(self, since: int = 0) -> list:
        return self.control("GET", f"/frames?since={since}")["frames"]

    def realtime(self) -> dict:
        return self.control("GET", "/realtime")

    def ws_send(self, kind: str, data: Any = None, computer_id: Optional[str] = None) -> int:
        body = {"kind": kind, "data": data}
        if computer_id is not None:
            body["computer_id"] = computer_id
        return self.control("POST", "/realtime/send", body)["sent"]

    def broadcast(self, computer_id: str, event: str, payload: Optional[dict] = None) -> int:
        return self.control("POST", "/broadcast", {"computer_id": computer_id, "event": event,
                                                   "payload": payload or {}})["delivered"]

    @staticmethod
    def wait_for(predicate: Callable[[], Any], timeout: float = 120.0, interval: float = 0.02) -> Any:
        """Poll until `predicate` gives a true value (for state another process changes)."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("condition not met in time")
            time.sleep(interval)


def header(entry: dict, name: str) -> Optional[str]:
    """A header's value from a request-log entry (names compared without case)."""
    for key, value in entry["headers"]:
        if key.lower() == name.lower():
            return value
    return None


try:
    import pytest
except ImportError:  # the client works without pytest
    pytest = None

if pytest is not None:
    @pytest.fixture(scope="session")
    def fake_service_process():
        service = FakeService().start()
        yield service
        service.stop()

    @pytest.fixture
    def fake(fake_service_process):
        fake_service_process.reset()
        return fake_service_process
