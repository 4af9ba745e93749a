"""A user's hands on an application's window through the accessibility bus of the session in the
environment, as assistive technology works it: no hook in the program.

    atspi_hands.py APP ID type TEXT   focus the element and type TEXT on the keyboard
    atspi_hands.py APP ID press       the element's first action (a button's "click")
    atspi_hands.py APP ID text        print the element's text (a field's value)

ID is the id of a page element (WebKitGTK gives it as the "id" attribute of its accessible
object). Exits 3 while the application or the element is not there (yet), so a caller can wait."""

import sys

from atspi_tree import Atspi, applications, walk

NOT_THERE = 3


def find(app_name: str, element_id: str):
    for app in applications(app_name):
        for node in walk(app):
            if (node.get_attributes() or {}).get("id") == element_id:
                return node
    return None


def text_of(node) -> str:
    if "Text" not in node.get_interfaces():
        return ""
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def main() -> int:
    app_name, element_id, what = sys.argv[1:4]
    node = find(app_name, element_id)
    if node is None or not node.get_state_set().contains(Atspi.StateType.SHOWING):
        print(f"no element {element_id!r} shown in {app_name!r}", file=sys.stderr)
        return NOT_THERE
    if what == "type":
        if "Component" not in node.get_interfaces() or not Atspi.Component.grab_focus(node):
            print(f"{element_id!r} takes no focus", file=sys.stderr)
            return 1
        Atspi.generate_keyboard_event(0, sys.argv[4], Atspi.KeySynthType.STRING)
    elif what == "press":
        if ("Action" not in node.get_interfaces() or Atspi.Action.get_n_actions(node) == 0
                or not Atspi.Action.do_action(node, 0)):
            print(f"{element_id!r} cannot be pressed", file=sys.stderr)
            return 1
    elif what == "text":
        print(text_of(node))
    else:
        print(f"unknown request {what!r}", file=sys.stderr)
        return 2
    return 0


sys.exit(main())
