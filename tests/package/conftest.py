"""The Debian package as a user gets it: unpacked into a scratch root (never installed on the test
machine), checked with the distribution's validators, and its program run from there."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_service"))


def package_path(variable="KELVRA_PACKAGE_DIR", default="package") -> str:
    """The package scripts/package.sh made (test.sh runs it before this suite)."""
    folder = os.environ.get(variable, os.path.join(ROOT, "build", default))
    found = sorted(glob.glob(os.path.join(folder, "kelvra-agent_*.deb")))
    if not found:
        pytest.fail(f"no kelvra-agent_*.deb in {folder}: run scripts/package.sh first")
    return found[-1]


def unpack(deb):
    root = tempfile.mkdtemp(prefix="kelvra-package-")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=120)
    return root


@pytest.fixture(scope="session")
def deb():
    return package_path()


@pytest.fixture(scope="session")
def unpacked(deb):
    """The package's files under a scratch root, as dpkg would put them under /."""
    root = unpack(deb)
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def paired_package():
    """The same package built to trust one more root, the test build's throw-away one the stand-in
    service serves with, as the demo's build trusts its own (test.sh makes it in
    build/package-paired): the window offers pairing only with a service reached over HTTPS, and
    the user's package trusts the public roots alone. Unpacked like the other; gives (root,
    certificate, key)."""
    deb = package_path("KELVRA_PAIRED_PACKAGE_DIR", "package-paired")
    tls = os.path.join(os.environ.get("KELVRA_BUILD_DIR", os.path.join(ROOT, "build", "test")), "e2e-tls")
    root = unpack(deb)
    yield root, os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem")
    shutil.rmtree(root, ignore_errors=True)
