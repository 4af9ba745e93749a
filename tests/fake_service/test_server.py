"""Starting the server as a process: port reporting, HTTPS with a test certificate."""

import os
import ssl
import subprocess
import urllib.error
import urllib.request

import pytest

from fake_service import PYTHON, SERVER, FakeService


def test_first_stdout_line_and_port_file_give_the_port(tmp_path):
    port_file = tmp_path / "port"
    proc = subprocess.Popen([PYTHON, SERVER, "--port", "0", "--port-file", str(port_file)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        assert int(port_file.read_text()) == port
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/_control/info", timeout=60) as r:
            assert r.status == 200
    finally:
        proc.terminate()
        proc.wait(60)


def test_exit_with_parent(tmp_path):
    port_file = tmp_path / "port"
    # A shell starts the server and ends at once; the server must follow it.
    shell = subprocess.Popen(["/bin/sh", "-c", f"{PYTHON} {SERVER} --exit-with-parent --port-file {port_file} "
                                               f"& while [ ! -e {port_file} ]; do sleep 0.02; done; echo $!"],
                             stdout=subprocess.PIPE, text=True)
    pid = int(shell.stdout.readline())
    shell.wait(60)
    try:
        FakeService.wait_for(lambda: not alive(pid), timeout=60)
    finally:
        if alive(pid):
            os.kill(pid, 9)


def alive(pid):
    """Running (a zombie left for a non-reaping init counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


@pytest.fixture(scope="module")
def tls_fake():
    with FakeService(tls=True) as service:
        yield service


def test_https_with_the_test_certificate(tls_fake):
    tls_fake.reset()
    assert tls_fake.base_url.startswith("https://127.0.0.1:")
    tls_fake.add_account("a@example.test")
    comp = tls_fake.add_computer("a@example.test")
    assert comp["realtime"]["url"] == tls_fake.base_url
    tls_fake.add_job(comp["id"])
    job = tls_fake.api("POST", "/jobs/claim", {}, token=comp["device_token"]).json()["job"]
    assert job["download_url"].startswith(tls_fake.base_url)
    assert tls_fake.http("GET", job["download_url"][len(tls_fake.base_url):]).status == 200


def test_an_untrusted_certificate_is_refused_by_a_verifying_client(tls_fake):
    ctx = ssl.create_default_context()  # the system's roots do not hold the test certificate
    with pytest.raises(urllib.error.URLError) as e:
        urllib.request.urlopen(tls_fake.base_url + "/_control/info", context=ctx, timeout=60)
    assert isinstance(e.value.reason, ssl.SSLCertVerificationError)
    assert os.path.exists(tls_fake.cert)


def test_realtime_over_tls(tls_fake):
    import asyncio
    import json

    import aiohttp
    tls_fake.reset()
    tls_fake.add_account("a@example.test")
    comp = tls_fake.add_computer("a@example.test")
    topic = "realtime:" + comp["realtime"]["topic"]

    async def main():
        ctx = ssl.create_default_context(cafile=tls_fake.cert)
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(tls_fake.ws_url, ssl=ctx) as ws:
                await ws.send_str(json.dumps({"event": "phx_join", "join_ref": "1", "payload": {},
                                              "ref": "1", "topic": topic}))
                return json.loads((await ws.receive(5)).data)
    assert tls_fake.ws_url.startswith("wss://")
    assert asyncio.run(main())["payload"]["status"] == "ok"
