"""Prints, as one JSON list, the role and name of every accessible object of the application
named argv[1] on the accessibility bus of the session in the environment: what a screen reader
reads of its windows."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node):
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def main() -> None:
    found = []
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != sys.argv[1]:
            continue
        found += [{"role": node.get_role_name(), "name": node.get_name()} for node in walk(app)]
    print(json.dumps(found))


main()
