#!/usr/bin/python3
"""A file manager for the side-panel tests: a GTK application on the session bus that owns
org.freedesktop.FileManager1 and publishes its windows' locations the way the desktop's file
manager does, and the selection the way our file-manager module does.

argv[1]: "objects" (OpenWindowsWithLocations, keyed by the windows' object paths) or "xids"
(XUbuntuOpenLocationsXids, keyed by X window ids).
Commands come one per line on stdin; each gets one JSON line on stdout:
  open URI X Y W H    a new window showing URI at that place: {"n": N, "xid": X}
  go N URI            window N shows URI
  move N X Y W H
  select URI...       the selection (no URI: none)
  close N
  release             gives up the FileManager1 name
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gio, GLib, Gtk, GdkX11  # noqa: E402,F401

MODE = sys.argv[1] if len(sys.argv) > 1 else "objects"
FM = "org.freedesktop.FileManager1"
SEL = "com.brellis.Corvext.Selection"
XML = """<node>
 <interface name="org.freedesktop.FileManager1">
  <property name="OpenWindowsWithLocations" type="a{sas}" access="read"/>
  <property name="XUbuntuOpenLocationsXids" type="a{uas}" access="read"/>
 </interface>
 <interface name="com.brellis.Corvext.Selection">
  <property name="SelectedUris" type="as" access="read"/>
 </interface>
</node>"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)

app = Gtk.Application(application_id="org.brellis.FileManagerPeer")
windows = {}  # n -> [window, uri]
selection = []
owner_id = 0


def reply(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def locations():
    if MODE == "xids":
        return GLib.Variant("a{uas}", {w.get_window().get_xid(): [u] for w, u in windows.values()})
    return GLib.Variant("a{sas}", {"/org/brellis/FileManagerPeer/window/%d" % w.get_id(): [u]
                                   for w, u in windows.values()})


def get_property(conn, sender, path, iface, name):
    if iface == SEL:
        return GLib.Variant("as", selection)
    if (name == "XUbuntuOpenLocationsXids") == (MODE == "xids"):
        return locations()
    return None


def changed(path, iface, name, value):
    conn = app.get_dbus_connection()
    conn.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     GLib.Variant("(sa{sv}as)", (iface, {name: value}, [])))


def windows_changed():
    name = "XUbuntuOpenLocationsXids" if MODE == "xids" else "OpenWindowsWithLocations"
    changed("/org/freedesktop/FileManager1", FM, name, locations())


def settle():
    while Gtk.events_pending():
        Gtk.main_iteration()
    Gdk = gi.repository.Gdk
    Gdk.Display.get_default().sync()


def command(line):
    global selection
    words = line.split()
    if not words:
        return
    what, args = words[0], words[1:]
    if what == "open":
        uri, x, y, w, h = args[0], *map(int, args[1:])
        win = Gtk.ApplicationWindow(application=app, title="files")
        win.set_default_size(w, h)
        win.add(Gtk.Label(label=uri))
        win.move(x, y)
        win.show_all()
        settle()
        n = len(windows) + 1
        windows[n] = [win, uri]
        windows_changed()
        reply({"n": n, "xid": win.get_window().get_xid()})
    elif what == "go":
        windows[int(args[0])][1] = args[1]
        windows_changed()
        reply("ok")
    elif what == "move":
        win = windows[int(args[0])][0]
        x, y, w, h = map(int, args[1:])
        win.get_window().move_resize(x, y, w, h)
        settle()
        reply("ok")
    elif what == "select":
        selection = args
        changed("/com/brellis/Corvext/Selection", SEL, "SelectedUris", GLib.Variant("as", selection))
        reply("ok")
    elif what == "close":
        win = windows.pop(int(args[0]))[0]
        win.destroy()
        settle()
        windows_changed()
        reply("ok")
    elif what == "release":
        Gio.bus_unown_name(owner_id)
        reply("ok")


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line:
        app.quit()
        return False
    command(line)
    return True


def startup(application):
    global owner_id
    conn = application.get_dbus_connection()
    for iface, path in ((NODE.interfaces[0], "/org/freedesktop/FileManager1"),
                        (NODE.interfaces[1], "/com/brellis/Corvext/Selection")):
        conn.register_object(path, iface, None, get_property, None)
    owner_id = Gio.bus_own_name_on_connection(conn, FM, Gio.BusNameOwnerFlags.NONE,
                                              lambda c, n: reply("ready"), None)
    application.hold()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)


app.connect("startup", startup)
app.connect("activate", lambda a: None)
app.run([])
