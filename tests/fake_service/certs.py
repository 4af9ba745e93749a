"""A throw-away self-signed certificate for 127.0.0.1, made with the openssl command."""

from __future__ import annotations

import os
import subprocess


def make_self_signed(folder: str) -> tuple[str, str]:
    """Writes cert.pem and key.pem into `folder` and returns their paths."""
    os.makedirs(folder, exist_ok=True)
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
         "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key
