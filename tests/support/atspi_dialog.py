"""The dialogs of the application named argv[1] as the accessibility bus shows them (its top-level
dialog windows), printed as one JSON list of {"title", "texts", "buttons"}; with `--press NAME`,
also presses the button named NAME in one of them (the list is what was there before)."""

import json
import sys

from atspi_tree import Atspi, applications, walk


def dialogs(app_name):
    for app in applications(app_name):
        # Only the application's own windows are looked at: inside the main window the page's
        # content belongs to the web process, which does not answer while the page waits for
        # the dialog's answer.
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            # An error message is an alert to a screen reader, a question a dialog.
            if (window is not None and window.get_role() in (Atspi.Role.DIALOG, Atspi.Role.ALERT)
                    and window.get_state_set().contains(Atspi.StateType.SHOWING)):
                yield window


def main() -> None:
    found = []
    press = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--press" else None
    pressed = False
    for dialog in dialogs(sys.argv[1]):
        nodes = list(walk(dialog))
        buttons = [n for n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON]
        found.append({"title": dialog.get_name(),
                      "texts": [n.get_name() for n in nodes if n.get_role() == Atspi.Role.LABEL],
                      "buttons": [n.get_name() for n in buttons]})
        for button in buttons:
            if press is not None and not pressed and button.get_name() == press:
                action = button.get_action_iface()
                pressed = action is not None and action.do_action(0)
    print(json.dumps(found))
    sys.exit(0 if press is None or pressed else 3)


main()
