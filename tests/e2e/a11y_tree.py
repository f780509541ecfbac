"""Prints, as JSON, the accessible tree that a screen reader gets over AT-SPI from
the process whose id is the first argument: each node's role, name, whether it is
focusable and focused, its current value (a progress bar's, else null), its text
(a status line's, else null) and its children.
Run with the system's Python, which has the AT-SPI bindings (python3-gi,
gir1.2-atspi-2.0); DBUS_SESSION_BUS_ADDRESS names the session whose accessibility
bus to read."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 60
MAX_CHILDREN = 200


def walk(node, depth=0):
    if node is None or depth > MAX_DEPTH:
        return None
    children = []
    for i in range(min(node.get_child_count(), MAX_CHILDREN)):
        child = walk(node.get_child_at_index(i), depth + 1)
        if child:
            children.append(child)
    states = node.get_state_set()
    value = node.get_value_iface()
    role = node.get_role_name()
    text = Atspi.Text.get_text(node, 0, -1) if role == "status bar" and node.get_text_iface() else None
    return {"role": role, "name": node.get_name(), "text": text,
            "focusable": states.contains(Atspi.StateType.FOCUSABLE),
            "focused": states.contains(Atspi.StateType.FOCUSED),
            "value": value.get_current_value() if value is not None else None,
            "children": children}


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            print(json.dumps(walk(app)))
            return 0
    print("null")
    return 0


if __name__ == "__main__":
    sys.exit(main())
