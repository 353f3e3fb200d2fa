#!/usr/bin/python3
"""A stand-in file manager on a D-Bus bus: owns org.freedesktop.FileManager1,
records each ShowItems call as a JSON line in LOG, and with "stuck" never
answers. Prints "ready" once it owns the name.

    filemanager.py ADDRESS LOG [stuck]
"""

import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" name="uris" direction="in"/>
<arg type="s" name="startup_id" direction="in"/></method>
</interface></node>"""

address, log = sys.argv[1], sys.argv[2]
stuck = sys.argv[3:] == ["stuck"]
held = []


def on_call(connection, sender, path, interface, method, params, invocation):
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps([method] + list(params.unpack())) + "\n")
    if stuck:
        held.append(invocation)
    else:
        invocation.return_value(None)


flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", ("org.freedesktop.FileManager1", 4)), None, 0, -1, None)
assert reply.unpack()[0] == 1, reply
print("ready", flush=True)
GLib.MainLoop().run()
