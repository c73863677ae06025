#!/usr/bin/env python3
"""A Secret Service on the session bus whose items are all locked and whose unlock prompt never completes.

What the real keyring cannot be made to do on demand: a prompt that is shown, never answered, and that ignores
Dismiss (so a client that cancels it and waits for its Completed signal waits for ever). Every item searched for
is found locked; Unlock answers with that prompt.

  /usr/bin/python3 keyring_double.py

It prints "secret service ready (pid N)" to stderr once it owns org.freedesktop.secrets, and one line per method asked
("secret service asked: Unlock", "prompt asked: Prompt", "prompt asked: Dismiss").
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
PROMPT = "org.freedesktop.Secret.Prompt"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ITEM = COLLECTION + "/1"
PROMPT_PATH = ROOT + "/prompt/p1"


def say(text):
    print(text, file=sys.stderr, flush=True)


class Service(dbus.service.Object):
    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        say("secret service asked: OpenSession " + algorithm)
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("not supported", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/s1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, _attributes):
        say("secret service asked: SearchItems")
        return dbus.Array([], signature="o"), dbus.Array([dbus.ObjectPath(ITEM)], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        say("secret service asked: Unlock")
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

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


class Prompt(dbus.service.Object):
    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window):
        say("prompt asked: Prompt")

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        # Answered, and then nothing: no Completed signal ever follows.
        say("prompt asked: Dismiss")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus, ROOT)
    Prompt(bus, PROMPT_PATH)
    _name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    say("secret service ready (pid %d)" % os.getpid())
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
