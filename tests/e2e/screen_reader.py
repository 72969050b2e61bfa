#!/usr/bin/python3
"""A screen reader's view of kr2-corvane, through pyatspi, for the end-to-end tests.

    screen_reader.py tree
        Prints the application's tree, one object a line, tab-separated:
        depth, role, name, x, y, width, height (screen pixels), states, actions, value.
    screen_reader.py press ROLE NAME
        Does the first action of the first showing object with that role and name.
    screen_reader.py events SECONDS EVENT[,EVENT...] [--until TEXT] [COMMAND...]
        Listens for the events, runs COMMAND (if any) once listening, and prints what
        arrives within SECONDS (or until an event's line holds TEXT): type, source role,
        source name, detail1, any_data.

Exit status 0 on success, 3 when the application or the object is not found.
"""
import subprocess
import sys

import pyatspi
from gi.repository import GLib

APPLICATION = "kr2-corvane"


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APPLICATION:
            return app
    return None


def clean(text):
    return (text or "").replace("\t", " ").replace("\n", "\\n")


def describe(obj, depth):
    try:
        x, y, w, h = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        x = y = w = h = 0
    states = ",".join(sorted(pyatspi.stateToString(s) for s in obj.getState().getStates()))
    actions = ""
    try:
        action = obj.queryAction()
        actions = ",".join(action.getName(i) for i in range(action.nActions))
    except NotImplementedError:
        pass
    value = ""
    try:
        v = obj.queryValue()
        value = "%g/%g/%g" % (v.currentValue, v.minimumValue, v.maximumValue)
    except NotImplementedError:
        pass
    return "\t".join([str(depth), obj.getRoleName(), clean(obj.name), str(x), str(y), str(w), str(h), states,
                      actions, value])


def walk(obj, depth=0):
    yield obj, depth
    for i in range(obj.childCount):
        child = obj.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def tree():
    app = application()
    if app is None:
        return 3
    for obj, depth in walk(app):
        print(describe(obj, depth))
    return 0


def press(role, name):
    app = application()
    if app is None:
        return 3
    for obj, _ in walk(app):
        if obj.getRoleName() == role and obj.name == name:
            obj.queryAction().doAction(0)
            return 0
    return 3


def events(seconds, kinds, until, command):
    def on_event(event):
        source = event.source
        role = source.getRoleName() if source is not None else ""
        name = source.name if source is not None else ""
        data = event.any_data if isinstance(event.any_data, (str, int, float)) else ""
        if event.type.startswith("object:property-change:accessible-value") and source is not None:
            # As a screen reader does: the new value is read from the object itself.
            try:
                data = "%g" % source.queryValue().currentValue
            except NotImplementedError:
                data = ""
        line = "\t".join([event.type, role, clean(name), str(event.detail1), clean(str(data))])
        print(line, flush=True)
        if until and until in line:
            GLib.timeout_add(200, stop)

    for kind in kinds:
        pyatspi.Registry.registerEventListener(on_event, kind)

    def run_command():
        if command:
            subprocess.run(command, check=False)
        return False

    def stop():
        pyatspi.Registry.stop()
        return False

    # The registry learns of the listeners asynchronously: give it a moment before acting.
    GLib.timeout_add(300, run_command)
    GLib.timeout_add(int(seconds * 1000), stop)
    pyatspi.Registry.start()
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "tree":
        return tree()
    if len(argv) == 4 and argv[1] == "press":
        return press(argv[2], argv[3])
    if len(argv) >= 4 and argv[1] == "events":
        rest = argv[4:]
        until = None
        if len(rest) >= 2 and rest[0] == "--until":
            until, rest = rest[1], rest[2:]
        return events(float(argv[2]), argv[3].split(","), until, rest)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
