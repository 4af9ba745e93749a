"""Prints, as one JSON list, the role and name of every accessible object of the application
named argv[1] on the accessibility bus of the session in the environment: what a screen reader
reads of its windows."""

import json
import sys

from atspi_tree import applications, walk


def main() -> None:
    found = []
    for app in applications(sys.argv[1]):
        found += [{"role": node.get_role_name(), "name": node.get_name()} for node in walk(app)]
    print(json.dumps(found))


main()
