"""A small window of the test's own that takes a drop of files (text/uri-list) and writes the
addresses it received, one a line, to the file named by its first argument, then ends. While a
drag passes over it, the file OUT.over exists (so a test releases the button only then).

Usage: drop_target.py OUT X Y   (the window's place on the screen, 300 by 300)
"""
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

out, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = Gtk.Window(title="Drop target")
window.set_default_size(300, 300)
window.move(x, y)
window.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY)
window.drag_dest_add_uri_targets()


def received(_widget, _context, _x, _y, data, _info, _time):
    with open(out + ".part", "w", encoding="utf-8") as f:
        f.write("\n".join(data.get_uris()) + "\n")
    os.replace(out + ".part", out)
    Gtk.main_quit()


def over(*_args):
    if not os.path.exists(out + ".over"):
        open(out + ".over", "w").close()
    return False


window.connect("drag-motion", over)
window.connect("drag-data-received", received)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
