#!/usr/bin/python3
"""A stand-in for the user's web browser: GET an address and follow its redirects.

    /usr/bin/python3 tests/fake_service/fake_browser.py URL [--log FILE]

Used as the URL opener's target in end-to-end tests of the browser sign-in: the fake
service's "/auth/v1/authorize" holds the request until the test completes the sign-in, then
redirects to the agent's loopback callback, which this script fetches like a browser would.
Each address visited and each answer status is appended to FILE when given.
"""

import argparse
import sys
import urllib.error
import urllib.request


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--log")
    ap.add_argument("--timeout", type=float, default=700.0)
    args = ap.parse_args(argv)
    visited = []

    class Recorder(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, req, fp, code, msg, headers, newurl):
            visited.append(f"{code} {newurl}")
            return super().redirect_request(req, fp, code, msg, headers, newurl)

    opener = urllib.request.build_opener(Recorder)
    try:
        with opener.open(args.url, timeout=args.timeout) as answer:
            visited.append(f"{answer.status} {answer.geturl()}")
            answer.read()
        rc = 0
    except urllib.error.HTTPError as e:
        visited.append(f"{e.code} {e.geturl()}")
        rc = 1
    except OSError as e:
        visited.append(f"error {e}")
        rc = 2
    if args.log:
        with open(args.log, "a") as f:
            f.write("".join(line + "\n" for line in visited))
    return rc


if __name__ == "__main__":
    sys.exit(main())
