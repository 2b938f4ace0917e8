#!/usr/bin/env python3
"""A drag source in a separate X client, built the way file managers are.

Usage: drag_source.py X Y PATH...

Shows a small undecorated window with its top-left corner at X,Y on the root
window and offers PATH... as text/uri-list, each path as a percent-encoded
file:// URI (GLib's own encoding, as GTK file managers send it). Prints one
line "ready RX RY W H" (the window's root position and size) once it can be
dragged from, and leaves when the drag has ended or failed.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main() -> int:
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(os.path.abspath(p), None) for p in sys.argv[3:]]

    window = Gtk.Window(type=Gtk.WindowType.TOPLEVEL)
    window.set_decorated(False)
    window.set_default_size(120, 120)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)

    box.drag_source_set(
        Gdk.ModifierType.BUTTON1_MASK,
        [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
        Gdk.DragAction.COPY,
    )
    box.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(uris))

    def leave(*_args):
        # Let the final XDND messages go out before the connection closes.
        GLib.timeout_add(300, Gtk.main_quit)

    box.connect("drag-end", leave)
    box.connect("drag-failed", lambda *_a: leave() or False)

    def announce(*_args):
        gdk_window = window.get_window()
        _, rx, ry = gdk_window.get_origin()
        alloc = window.get_allocation()
        print(f"ready {rx} {ry} {alloc.width} {alloc.height}", flush=True)
        return False

    window.connect("map-event", lambda *_a: GLib.timeout_add(100, announce) and False)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
