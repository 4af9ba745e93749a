"""What the at-spi helpers share: the accessibility bus of the session in the environment, the
applications on it by name, and the walk over an accessible tree."""

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402,F401  (the helpers take Atspi from here)


def applications(name: str):
    """The applications named `name` on the bus (a restarted one can be there twice)."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            yield app


def walk(node):
    """`node` and every accessible object below it, depth first."""
    yield node
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)
