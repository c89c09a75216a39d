#!/usr/bin/python3
"""Records what a screen reader receives from one program: the AT-SPI events of its objects.

Command line:
    atspi_listener.py EVENTS.jsonl -- PROGRAM [ARGUMENT...]

It joins the accessibility bus of the session (DBUS_SESSION_BUS_ADDRESS), registers for the events
a screen reader listens to, writes {"ready": true}, then starts the program with its own environment
and writes {"started": PID}. Each event whose source belongs to the program is one JSON object a
line, read as the event arrives:
    {"event": "object:text-changed:insert", "role": "status bar", "name": "...",
     "description": "...", "detail1": 0, "detail2": 24, "data": "Downloading Tavrino 2.0…"}
"data" is the event's text, when it carries one; a value event adds "value", "minimum" and "maximum",
the object's value as it reads then. When the program ends it writes {"exited": STATUS} (the
negative signal number when a signal ended it) and exits with status 0. Every line is flushed.
"""

import json
import os
import subprocess
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

EVENTS = [
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:property-change:accessible-value",
    "object:text-changed",
    "object:state-changed:showing",
    "window:activate",
    "window:deactivate",
    "focus:",
]


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: atspi_listener.py EVENTS.jsonl -- PROGRAM [ARGUMENT...]")
    out = open(sys.argv[1], "a", encoding="utf-8")

    def write(record):
        out.write(json.dumps(record, ensure_ascii=False) + "\n")
        out.flush()

    program = {}

    def record(event):
        source = event.source
        try:
            if source.get_process_id() != program.get("pid"):
                return
            entry = {
                "event": event.type,
                "role": source.get_role_name(),
                "name": source.get_name(),
                "description": source.get_description(),
                "detail1": event.detail1,
                "detail2": event.detail2,
            }
        except GLib.Error:
            return  # gone before it could be read, as the program ends
        if isinstance(event.any_data, str):
            entry["data"] = event.any_data
        if event.type == "object:property-change:accessible-value":
            try:
                entry["value"] = source.get_current_value()
                entry["minimum"] = source.get_minimum_value()
                entry["maximum"] = source.get_maximum_value()
            except GLib.Error:
                pass
        write(entry)

    listener = Atspi.EventListener.new(record)
    for kind in EVENTS:
        listener.register(kind)
    write({"ready": True})

    child = subprocess.Popen(sys.argv[3:], stdin=subprocess.DEVNULL)
    program["pid"] = child.pid
    write({"started": child.pid})

    def ended(pid, status):
        write({"exited": os.waitstatus_to_exitcode(status)})
        Atspi.event_quit()

    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, ended)
    Atspi.event_main()


if __name__ == "__main__":
    main()
