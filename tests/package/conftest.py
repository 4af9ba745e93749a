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


def package_path() -> str:
    """The package scripts/package.sh made (test.sh runs it before this suite)."""
    folder = os.environ.get("KELVRA_PACKAGE_DIR", os.path.join(ROOT, "build", "package"))
    found = sorted(glob.glob(os.path.join(folder, "kelvra-agent_*.deb")))
    if not found:
        pytest.fail(f"no kelvra-agent_*.deb in {folder}: run scripts/package.sh first")
    return found[-1]


@pytest.fixture(scope="session")
def deb():
    return package_path()


@pytest.fixture(scope="session")
def unpacked(deb):
    """The package's files under a scratch root, as dpkg would put them under /."""
    root = tempfile.mkdtemp(prefix="kelvra-package-")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=120)
    yield root
    shutil.rmtree(root, ignore_errors=True)
