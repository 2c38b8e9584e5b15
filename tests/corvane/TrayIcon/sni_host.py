#!/usr/bin/python3
"""A StatusNotifierWatcher, a tray host and a notification server for the tray tests.

Commands come one per line on stdin; each gets one JSON line on stdout:
  wait_registered N   the services registered so far, once there are N (10 s at most)
  props               the last registered item's properties
  call METHOD X Y     calls Activate, ContextMenu or SecondaryActivate on the item
  balloons            the notifications received: [app, replaces_id, icon, summary, body]
  signals             counts of the item's signals seen
  restart             the watcher leaves the bus and comes back
"""
import hashlib
import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
NOTIFY = "org.freedesktop.Notifications"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
registered = []
balloons = []
signals = {}


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        registered.append(str(service))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass


class Notifications(dbus.service.Object):
    @dbus.service.method(NOTIFY, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        balloons.append([str(app), int(replaces), str(icon), str(summary), str(body)])
        return len(balloons)

    @dbus.service.method(NOTIFY, out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method(NOTIFY, out_signature="ssss")
    def GetServerInformation(self):
        return ["tray-test", "corvane", "1", "1.2"]


Watcher(bus, "/StatusNotifierWatcher")
Notifications(bus, "/org/freedesktop/Notifications")
bus.request_name(NOTIFY, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
bus.add_signal_receiver(lambda *a, member=None: signals.__setitem__(member, signals.get(member, 0) + 1),
                        dbus_interface=ITEM, member_keyword="member")


def reply(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def item():
    return bus.get_object(registered[-1], "/StatusNotifierItem")


def props():
    p = item().GetAll(ITEM, dbus_interface="org.freedesktop.DBus.Properties")
    pixmaps = p["IconPixmap"]
    icon = {}
    if pixmaps:
        w, h, data = pixmaps[0]
        data = bytes(data)
        mid = (h // 2 * w + w // 2) * 4
        icon = {"size": [int(w), int(h)], "centre": data[mid + 1:mid + 4].hex(),
                "digest": hashlib.sha1(data).hexdigest()[:12]}
    tip = p["ToolTip"]
    return {"Title": str(p["Title"]), "Status": str(p["Status"]), "Id": str(p["Id"]),
            "ToolTipTitle": str(tip[2]), "ToolTip": str(tip[3]), "Icon": icon}


waiting = None


def check_wait():
    global waiting
    if waiting and (len(registered) >= waiting[0] or time.monotonic() > waiting[1]):
        reply(registered)
        waiting = None
    return True


def on_line(source, condition):
    global waiting
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    cmd = line.split()
    try:
        if cmd[0] == "wait_registered":
            waiting = (int(cmd[1]), time.monotonic() + 10)
            check_wait()
        elif cmd[0] == "props":
            reply(props())
        elif cmd[0] == "call":
            item().get_dbus_method(cmd[1], ITEM)(int(cmd[2]), int(cmd[3]))
            reply("ok")
        elif cmd[0] == "balloons":
            reply(balloons)
        elif cmd[0] == "signals":
            reply(signals)
        elif cmd[0] == "restart":
            bus.release_name(WATCHER)
            bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
            reply("ok")
    except dbus.DBusException as e:
        reply({"error": str(e)})
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
GLib.timeout_add(20, check_wait)
reply("ready")
loop = GLib.MainLoop()
loop.run()
