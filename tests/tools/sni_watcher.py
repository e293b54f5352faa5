#!/usr/bin/python3
"""A tray host for tests: a StatusNotifierWatcher on the session bus that also looks at the items
that register with it, as a desktop's panel would. It reads their properties, their menu over
com.canonical.dbusmenu (GetLayout) and clicks entries (Event "clicked").

One JSON request per line on stdin, one JSON answer per line on stdout:
  {"op": "item", "timeout": 30}  -> {"ok": true, "service", "path", "props": {...}}
  {"op": "layout"}               -> {"ok": true, "layout": [entry, ...]}
      entry: {"id", "label", "enabled", "visible", "type", "toggle-type", "toggle-state",
              "children-display", "children": [entry, ...]}
  {"op": "click", "id": 12}      -> {"ok": true}
  {"op": "alive"}                -> {"ok": true, "alive": bool}  (the item still answers)
  failures: {"ok": false, "error": "..."}
The first line it writes is {"ready": true}, once it owns the watcher's name.
"""
import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []  # (service, path), in the order they registered
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        self.items.append((str(service), str(path)))
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(
                [s + p for s, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()


def plain(value):
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.Int64, dbus.UInt32, dbus.Byte, int)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def entry(node):
    item_id, props, children = node
    props = {str(k): v for k, v in props.items()}
    return {
        "id": int(item_id),
        "label": str(props.get("label", "")),
        "enabled": bool(props.get("enabled", True)),
        "visible": bool(props.get("visible", True)),
        "type": str(props.get("type", "standard")),
        "toggle-type": str(props.get("toggle-type", "")),
        "toggle-state": int(props.get("toggle-state", -1)),
        "children-display": str(props.get("children-display", "")),
        "children": [entry(c) for c in children],
    }


class Host:
    def __init__(self):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SessionBus()
        self.watcher = Watcher(self.bus)
        self.name = dbus.service.BusName(WATCHER, self.bus, do_not_queue=True)
        self.loop = GLib.MainLoop()

    def wait(self, cond, timeout):
        deadline = time.monotonic() + timeout
        ctx = self.loop.get_context()
        while not cond() and time.monotonic() < deadline:
            ctx.iteration(False) or time.sleep(0.02)
        return cond()

    def item(self):
        if not self.watcher.items:
            raise RuntimeError("no item has registered")
        service, path = self.watcher.items[-1]
        return self.bus.get_object(service, path), service, path

    def menu(self):
        obj, service, _ = self.item()
        path = obj.Get(ITEM, "Menu", dbus_interface=PROPS)
        return self.bus.get_object(service, path)

    def handle(self, req):
        op = req.get("op")
        if op == "item":
            timeout = float(req.get("timeout", 30))
            if not self.wait(lambda: self.watcher.items, timeout / 3):
                # On a loaded machine an item can miss the watcher while it starts and then
                # waits for one to appear, as a panel that restarts appears: announce it afresh.
                sys.stderr.write("tray host: no item yet; announcing the watcher again\n")
                self.name = None  # dropping the name object releases the name
                self.name = dbus.service.BusName(WATCHER, self.bus, do_not_queue=True)
                if not self.wait(lambda: self.watcher.items, timeout * 2 / 3):
                    return {"ok": False, "error": "no item registered in time"}
            obj, service, path = self.item()
            props = plain(obj.GetAll(ITEM, dbus_interface=PROPS))
            return {"ok": True, "service": service, "path": path, "props": props}
        if op == "layout":
            _, root = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                            dbus_interface=MENU)
            return {"ok": True, "layout": entry(root)["children"]}
        if op == "click":
            self.menu().Event(dbus.Int32(req["id"]), "clicked", dbus.Int32(0, variant_level=1),
                              dbus.UInt32(0), dbus_interface=MENU)
            return {"ok": True}
        if op == "alive":
            try:
                obj, _, _ = self.item()
                obj.Get(ITEM, "Id", dbus_interface=PROPS)
                return {"ok": True, "alive": True}
            except dbus.DBusException:
                return {"ok": True, "alive": False}
        return {"ok": False, "error": "unknown op"}

    def on_line(self, source, condition):
        line = sys.stdin.readline()
        if not line:
            self.loop.quit()
            return False
        try:
            answer = self.handle(json.loads(line))
        except Exception as e:  # every failure is an answer, never the end of the host
            answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(answer), flush=True)
        return True

    def run(self):
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_line)
        print(json.dumps({"ready": True}), flush=True)
        self.loop.run()


if __name__ == "__main__":
    Host().run()
