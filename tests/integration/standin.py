#!/usr/bin/python3
"""Stands in for xdg-open, zenity and kdialog (linked under those names).

Each call is appended to $STANDIN_DIR/calls as a JSON list [name, args...].
The dialogs wait while $STANDIN_DIR/hold exists, then answer as
$STANDIN_DIR/answer.json says: {"status": n, "stdout": text}. They also
chatter on standard error, as GTK programs do.
"""

import json
import os
import sys
import time

folder = os.environ["STANDIN_DIR"]
name = os.path.basename(sys.argv[0])
with open(os.path.join(folder, "calls"), "a", encoding="utf-8") as calls:
    calls.write(json.dumps([name] + sys.argv[1:]) + "\n")
if name in ("zenity", "kdialog"):
    while os.path.exists(os.path.join(folder, "hold")):
        time.sleep(0.02)
    with open(os.path.join(folder, "answer.json"), encoding="utf-8") as f:
        answer = json.load(f)
    sys.stderr.write("Gtk-Message: GtkDialog mapped without a transient parent.\n")
    sys.stdout.write(answer.get("stdout", ""))
    sys.exit(answer["status"])
