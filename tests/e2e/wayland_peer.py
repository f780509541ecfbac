"""The user's other application on a Wayland session: a plain GTK window that
reports on standard output, one line each, what reaches it ("key NAME", "button N",
"touch" (a touch begins),
"focus in", "focus out", "close asked", "fullscreen on|off"), after "ready". On
standard input it takes "fullscreen N" (full screen on monitor N) and "open" (opens
a second window, whose lines begin "second "; "open N" opens it full screen on
monitor N; "close" closes them).

With the argument "keycodes", it instead reads accelerators (GTK's text form, as
the desktop's keybinding settings hold them) one per line on standard input and
answers each with a line: the evdev key codes to press, modifiers first, separated
by spaces, or "none" when the keyboard cannot type it."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# Modifier masks and the key that makes each on a US keyboard.
MODIFIER_KEYS = [
    (Gdk.ModifierType.CONTROL_MASK, Gdk.KEY_Control_L),
    (Gdk.ModifierType.MOD1_MASK, Gdk.KEY_Alt_L),
    (Gdk.ModifierType.SHIFT_MASK, Gdk.KEY_Shift_L),
    (Gdk.ModifierType.SUPER_MASK, Gdk.KEY_Super_L),
    (Gdk.ModifierType.MOD4_MASK, Gdk.KEY_Super_L),
]
# Mutter's own names for keys that GTK does not know.
MUTTER_NAMES = {"Above_Tab": "grave"}


def say(text):
    print(text, flush=True)


def evdev_code(keymap, keyval):
    found, keys = keymap.get_entries_for_keyval(keyval)
    if not found:
        return None
    # The plainest way to type it: the lowest group and level.
    key = min(keys, key=lambda k: (k.group, k.level, k.keycode))
    return key.keycode - 8


def keycodes(accelerator, keymap):
    for name, real in MUTTER_NAMES.items():
        accelerator = accelerator.replace(name, real)
    keyval, mods = Gtk.accelerator_parse(accelerator)
    if keyval == 0:
        return None
    codes = []
    for mask, modifier in MODIFIER_KEYS:
        if mods & mask:
            code = evdev_code(keymap, modifier)
            if code is not None and code not in codes:
                codes.append(code)
    code = evdev_code(keymap, keyval)
    if code is None:
        return None
    return codes + [code]


def resolve():
    keymap = Gdk.Keymap.get_for_display(Gdk.Display.get_default())
    for line in sys.stdin:
        codes = keycodes(line.strip(), keymap)
        say(" ".join(map(str, codes)) if codes else "none")


def watch_window(window, prefix):
    window.connect("key-press-event", lambda w, e: say(prefix + "key " + (Gdk.keyval_name(e.keyval) or "?")))
    window.connect("button-press-event", lambda w, e: say(prefix + f"button {e.button}"))
    window.connect("touch-event", lambda w, e: say(prefix + "touch") if e.type == Gdk.EventType.TOUCH_BEGIN else None)
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.TOUCH_MASK)
    window.connect("focus-in-event", lambda w, e: say(prefix + "focus in"))
    window.connect("focus-out-event", lambda w, e: say(prefix + "focus out"))


def watch():
    window = Gtk.Window(title="peer")
    window.set_default_size(600, 400)
    watch_window(window, "")

    def on_delete(*_):
        say("close asked")
        return True  # stays open: the test counts what reached it

    window.connect("delete-event", on_delete)

    def on_state(_, event):
        if event.changed_mask & Gdk.WindowState.FULLSCREEN:
            say("fullscreen " + ("on" if event.new_window_state & Gdk.WindowState.FULLSCREEN else "off"))

    window.connect("window-state-event", on_state)
    window.show_all()
    GLib.idle_add(lambda: say("ready"))

    seconds = []

    def on_command(*_):
        line = sys.stdin.readline()
        if not line:  # ends on end of input, so it never outlives the test
            Gtk.main_quit()
            return False
        words = line.split()
        if words[:1] == ["fullscreen"]:  # fullscreen MONITOR
            window.fullscreen_on_monitor(window.get_screen(), int(words[1]))
        if words[:1] == ["open"]:  # a second window, as the application's dialog would be
            second = Gtk.Window(title="peer second")
            second.set_default_size(300, 200)
            watch_window(second, "second ")
            second.connect("map-event", lambda *_: say("second mapped"))
            if words[1:]:  # open MONITOR: full screen there, so a press anywhere on it tells
                second.fullscreen_on_monitor(second.get_screen(), int(words[1]))
            second.show_all()
            seconds.append(second)
        if words[:1] == ["close"]:  # every second window
            for second in seconds:
                second.destroy()
            seconds.clear()
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_command)
    Gtk.main()


if __name__ == "__main__":
    if sys.argv[1:] == ["keycodes"]:
        resolve()
    else:
        watch()
