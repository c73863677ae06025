#!/usr/bin/env python3
"""A Secret Service on the session bus whose unlock prompt never completes.

What the real keyring cannot be made to do on demand: a prompt that is shown, never answered, and that ignores
Dismiss (so a client that cancels it and waits for its Completed signal waits for ever). Unlock answers with that
prompt.

  /usr/bin/python3 keyring_double.py                   every item searched for is found locked
  /usr/bin/python3 keyring_double.py --locked SERVICE  only the items whose "service" is SERVICE are found locked;
                                                       the others are kept in memory, stored and read as usual

A search finds one locked item: its attributes can be read (a client may list it), its secret only after Unlock.

It prints "secret service ready (pid N)" to stderr once it owns org.freedesktop.secrets, and one line per method asked
("secret service asked: SearchItems SERVICE", "secret service asked: Unlock", "prompt asked: Prompt",
"prompt asked: Dismiss").
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION_INTERFACE = "org.freedesktop.Secret.Collection"
ITEM_INTERFACE = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
LOCKED_ITEM = COLLECTION + "/locked"
SESSION = ROOT + "/session/s1"
PROMPT_PATH = ROOT + "/prompt/p1"


def say(text):
    print(text, file=sys.stderr, flush=True)


class Item(dbus.service.Object):
    def __init__(self, bus, path, attributes, label, value, content_type, locked=False):
        super().__init__(bus, path)
        self.path = path
        self.locked = locked
        self.attributes = dict(attributes)
        self.label = label
        self.value = bytes(value)
        self.content_type = content_type

    def properties(self):
        return {
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Locked": dbus.Boolean(self.locked),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return self.properties()

    @dbus.service.method(ITEM_INTERFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, _session):
        return dbus.Struct((dbus.ObjectPath(SESSION), dbus.ByteArray(b""), dbus.ByteArray(self.value),
                            dbus.String(self.content_type)))

    @dbus.service.method(ITEM_INTERFACE, in_signature="", out_signature="o")
    def Delete(self):
        say("secret service asked: Delete")
        self.remove_from_connection()
        KEPT.pop(self.path, None)
        return dbus.ObjectPath("/")


KEPT = {}


class Service(dbus.service.Object):
    def __init__(self, bus, locked):
        super().__init__(bus, ROOT)
        self.bus = bus
        # None: every item is locked.
        self.locked = locked
        self.made = 0

    def is_locked(self, attributes):
        return self.locked is None or attributes.get("service") == self.locked

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        say("secret service asked: OpenSession " + algorithm)
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("not supported", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(SESSION)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        say("secret service asked: SearchItems " + attributes.get("service", ""))
        if self.is_locked(attributes):
            return dbus.Array([], signature="o"), dbus.Array([dbus.ObjectPath(LOCKED_ITEM)], signature="o")
        found = [dbus.ObjectPath(path) for path, item in KEPT.items()
                 if all(item.attributes.get(name) == value for name, value in attributes.items())]
        return dbus.Array(found, signature="o"), dbus.Array([], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        say("secret service asked: Unlock")
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, _session):
        say("secret service asked: GetSecrets")
        secrets = {}
        for path in items:
            item = KEPT.get(str(path))
            if item is not None:
                secrets[path] = dbus.Struct((dbus.ObjectPath(SESSION), dbus.ByteArray(b""), dbus.ByteArray(item.value),
                                             dbus.String(item.content_type)))
        return dbus.Dictionary(secrets, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        say("secret service asked: ReadAlias")
        return dbus.ObjectPath(COLLECTION)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, _interface, name):
        if name == "Collections":
            return dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, _interface):
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")}


class Collection(dbus.service.Object):
    def __init__(self, bus, path, service):
        super().__init__(bus, path)
        self.bus = bus
        self.service = service

    @dbus.service.method(COLLECTION_INTERFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, _replace):
        attributes = properties.get(ITEM_INTERFACE + ".Attributes", {})
        say("secret service asked: CreateItem " + attributes.get("service", ""))
        if self.service.is_locked(attributes):
            raise dbus.exceptions.DBusException("locked", name="org.freedesktop.Secret.Error.IsLocked")
        self.service.made += 1
        path = COLLECTION + "/" + str(self.service.made)
        KEPT[path] = Item(self.bus, path, attributes, properties.get(ITEM_INTERFACE + ".Label", ""), secret[2],
                          secret[3])
        return dbus.ObjectPath(path), dbus.ObjectPath("/")


class Prompt(dbus.service.Object):
    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window):
        say("prompt asked: Prompt")

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        # Answered, and then nothing: no Completed signal ever follows.
        say("prompt asked: Dismiss")


def main():
    locked = None
    if len(sys.argv) == 3 and sys.argv[1] == "--locked":
        locked = sys.argv[2]
    elif len(sys.argv) != 1:
        say("usage: keyring_double.py [--locked SERVICE]")
        sys.exit(64)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus, locked)
    # libsecret stores into the default collection by its alias.
    for path in (COLLECTION, ROOT + "/aliases/default"):
        Collection(bus, path, service)
    Prompt(bus, PROMPT_PATH)
    # What a search finds locked.
    _locked_item = Item(bus, LOCKED_ITEM, {"service": locked or "", "account": "locked"}, "locked", b"", "text/plain",
                        locked=True)
    _name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    say("secret service ready (pid %d)" % os.getpid())
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
