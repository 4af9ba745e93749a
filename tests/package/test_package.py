"""The package: what it holds, what the validators say of it, its command line, and its program
run from the unpacked tree in a private desktop against the stand-in service and the CUPS rig."""

import base64
import os
import stat
import subprocess
import tempfile

import pytest

from fake_service import FakeService
from harness import Account, Queue, cups_available, make_pdf, wait_until
from desktop_session import PYTHON, Desktop, TrayMenu

APP_ID = "com.dorvanek.kelvra.agent"


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)


def multiarch() -> str:
    return run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()


def test_the_package_holds_the_program_its_view_the_menu_entry_icon_and_metadata(deb):
    listing = run("dpkg-deb", "-c", deb).stdout
    files = {line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.startswith("d")}
    lib = f"/usr/lib/{multiarch()}/kelvra-agent"
    expected = {
        "/usr/bin/kelvra-agent", f"{lib}/kelvra-agent-view.so",
        f"/usr/share/applications/{APP_ID}.desktop", f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
        f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
        "/usr/share/man/man1/kelvra-agent.1.gz", "/usr/share/doc/kelvra-agent/copyright",
        "/usr/share/doc/kelvra-agent/changelog.gz",
    } | {f"/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in (16, 24, 32, 48, 64, 128, 256)}
    assert files == expected, listing
    # Owned by root, and nothing runs at install or removal: no user's files are touched.
    assert all(" root/root " in line for line in listing.splitlines()), listing
    control = run("dpkg-deb", "-I", deb).stdout
    for script in ("preinst", "postinst", "prerm", "postrm"):
        assert f" {script}" not in control, control
    depends = run("dpkg-deb", "-f", deb, "Depends").stdout
    for needed in ("cups-client", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libayatana-appindicator3-1", "libsecret-1-0"):
        assert needed in depends, depends


def test_the_validators_pass(deb, unpacked):
    desktop_file = os.path.join(unpacked, "usr/share/applications", APP_ID + ".desktop")
    checked = run("desktop-file-validate", desktop_file)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked
    metainfo = os.path.join(unpacked, "usr/share/metainfo", APP_ID + ".metainfo.xml")
    checked = run("appstreamcli", "validate", "--no-net", "--no-color", metainfo)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # lintian refuses nothing; its warnings are read by people, not by this test.
    checked = run("lintian", "--tag-display-limit", "0", deb, timeout=600)
    errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
    assert errors == [] and checked.returncode in (0, 2), checked.stdout + checked.stderr


def test_help_and_version_answer_without_starting_anything_and_a_stranger_is_ignored(unpacked):
    program = os.path.join(unpacked, "usr/bin/kelvra-agent")
    home = tempfile.mkdtemp(prefix="kelvra-cli-")
    # No display, no session bus, a home of its own: a start would fail or leave files there.
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"}
    helped = run(program, "--help", env=env, timeout=30)
    assert helped.returncode == 0, helped
    for option in ("--hidden", "-v, --version", "-h, --help"):
        assert option in helped.stdout, helped.stdout
    assert "Other arguments are ignored." in helped.stdout, helped.stdout
    assert "--automation" not in helped.stdout  # a test build's option only
    version = run(program, "--version", env=env, timeout=30)
    assert (version.returncode, version.stdout) == (0, "kelvra-agent 0.2.3\n"), version
    # An argument the agent does not know (a launcher's own) is passed over, not refused.
    # -h and -v answer as --help and --version.
    for args in (["--frobnicate", "--help"], ["%U", "--version"], ["-h"], ["-v"]):
        answered = run(program, *args, env=env, timeout=30)
        assert answered.returncode == 0 and answered.stderr == "", (args, answered)
        assert answered.stdout == (helped.stdout if {"--help", "-h"} & set(args) else version.stdout), (args, answered)
    assert os.listdir(home) == []
    os.rmdir(home)


def test_a_package_built_without_service_settings_ends_its_build_with_a_warning(deb):
    # The package the tests use is built without them (the user's package would carry the
    # service's): building it again is quick, and the last line on standard error says so.
    build = os.path.dirname(deb)
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "scripts", "package.sh")
    built = run(script, env={**os.environ, "KELVRA_PACKAGE_BUILD": build}, timeout=900)
    assert built.returncode == 0, built.stderr[-4000:]
    assert built.stdout.splitlines()[-1] == deb, built.stdout  # the package's path stays the last line
    *_, said, last = built.stderr.rstrip("\n").splitlines()
    assert last.startswith("warning: built without service settings") and "Setup isn't complete" in last, last
    # Which settings it carries, as the build folder keeps them from earlier runs.
    assert said.startswith(f"service settings in this package (from {build}/CMakeCache.txt): "
                           "KELVRA_DEFAULT_SUPABASE_URL=(empty), KELVRA_DEFAULT_ANON_KEY (empty)"), said


@pytest.fixture
def rig_queue():
    why = cups_available()
    if why is not None:
        pytest.fail(why)
    queue = Queue()
    yield queue
    queue.remove()


def test_the_unpacked_agent_prints_a_job_byte_identical_and_quits(unpacked, rig_queue):
    # The user's package trusts the public roots alone, so it cannot pair with the stand-in: its
    # account is stored as a pairing leaves it (the pairing itself: the test below).
    program = os.path.join(unpacked, "usr/bin/kelvra-agent")
    desktop = Desktop()
    try:
        with FakeService(extra_args=["--exit-with-parent"]) as fake:
            desktop.write_config(fake.base_url, fake.anon_key)
            account = Account(fake, desktop)
            pdf = make_pdf("from the package")
            job = account.add_job(rig_queue, pdf)
            desktop.start_tray_watcher()
            agent = desktop.start_agent("--hidden", binary=program)

            def explain():
                return desktop.log(agent)[-6000:]

            docs = wait_until("the job's document to land", rig_queue.documents, 120, explain)
            assert rig_queue.document_bytes(docs[0]) == pdf
            wait_until("the job reported completed", lambda: fake.job(job["id"])["status"] == "completed", 60,
                       explain)
            # The view module is found in the unpacked tree's library folder.
            menu = TrayMenu(desktop)
            items = menu.items()
            open_id = next(i for i, _, label, _ in items if label == "Open Kelvra")
            menu.click(open_id)
            wait_until("the window shown", lambda: desktop.window_state() == "viewable", 60, explain)
            wait_until("the page's web process", lambda: any(
                n.startswith("WebKitWebProces") for n in desktop.child_processes(agent.pid)), 60, explain)
            quit_id = next(i for i, _, label, _ in items if label == "Quit Kelvra")
            menu.click(quit_id)
            assert agent.wait(60) == 0, explain()
            log = desktop.log(agent)
            assert "view cannot be loaded" not in log and "ERROR" not in log, log
    finally:
        desktop.close()


HANDS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "atspi_hands.py")


def hands(desktop, element_id: str, *what: str) -> subprocess.CompletedProcess:
    """A user's hands on an element of the agent's window, through the accessibility bus."""
    return run(PYTHON, HANDS, "kelvra-agent", element_id, *what, env=desktop.env, timeout=120)


def test_the_unpacked_agent_pairs_through_its_window_prints_a_job_byte_identical_and_quits(paired_package,
                                                                                            rig_queue):
    root, cert, key = paired_package
    program = os.path.join(root, "usr/bin/kelvra-agent")
    desktop = Desktop()
    try:
        with FakeService(tls_files=(cert, key), extra_args=["--exit-with-parent"]) as fake:
            desktop.write_config(fake.base_url, fake.anon_key)
            email = "package@example.test"
            account_id = fake.add_account(email)["id"]
            code = fake.add_code(email)
            # No Secret Service on this session's bus: the token goes to a file of the user's own.
            desktop.start_tray_watcher()
            agent = desktop.start_agent("--hidden", binary=program)

            def explain():
                return desktop.log(agent)[-6000:]

            menu = TrayMenu(desktop)
            items = menu.items()
            menu.click(next(i for i, _, label, _ in items if label == "Open Kelvra"))
            wait_until("the window shown", lambda: desktop.window_state() == "viewable", 60, explain)

            def typed():
                done = hands(desktop, "code", "type", code)
                assert done.returncode in (0, 3), done.stderr
                return done.returncode == 0

            wait_until("the code field in the window", typed, 120, explain, interval=1)
            grouped = code[:3] + " " + code[3:]  # the page groups the digits as they are typed
            wait_until("the code in the field", lambda: hands(desktop, "code", "text").stdout.strip() == grouped,
                       60, lambda: hands(desktop, "code", "text").stdout + explain(), interval=1)
            pressed = hands(desktop, "pair", "press")
            assert pressed.returncode == 0, pressed.stderr

            def paired():
                return [c for c in fake.control("GET", "/computers")["computers"] if c["account_id"] == account_id]

            computer = wait_until("the computer paired at the service", paired, 120,
                                  lambda: "the window says: " + hands(desktop, "error", "text").stdout + explain(),
                                  interval=0.5)[0]
            token_file = os.path.join(desktop.data_dir, ".device_token-" + computer["id"])
            wait_until("the token stored", lambda: os.path.exists(token_file), 60, explain)
            assert stat.S_IMODE(os.stat(token_file).st_mode) == 0o600
            assert open(token_file).read().strip() == computer["device_token"]

            pdf = make_pdf("paired from the package")
            job = fake.add_job(computer["id"], content_b64=base64.b64encode(pdf).decode(), printer=rig_queue.name,
                               title="package")
            docs = wait_until("the job's document to land", rig_queue.documents, 120, explain)
            assert rig_queue.document_bytes(docs[0]) == pdf
            wait_until("the job reported completed", lambda: fake.job(job["id"])["status"] == "completed", 60,
                       explain)
            menu.click(next(i for i, _, label, _ in items if label == "Quit Kelvra"))
            assert agent.wait(60) == 0, explain()
            log = desktop.log(agent)
            assert "ERROR" not in log, log
    finally:
        desktop.close()
