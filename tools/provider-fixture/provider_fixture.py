#!/usr/bin/env python3
"""A scripted stand-in for the coding agents' programs, for the fault modes the real programs cannot be made to show.

  provider_fixture.py MODE [BEHAVIOUR] [PROGRAM ARGUMENTS...]

A test places a small wrapper at the program's path that runs this file with its mode; the provider under test
then launches it exactly as it launches the real program. One mode per provider program:

  codex    the Codex app server (JSON-RPC, one object a line). BEHAVIOUR is the path of a script acted out line
           by line:
             #read           one line read from standard input; $ID stands for its "id" from then on
             a JSON line     printed as it is (with a line feed), $ID replaced by the id last read
             #partial TEXT   TEXT printed without a line feed
             #ignore-signals SIGINT and SIGTERM ignored from here on
             #grandchild S   a child of the same process group that lives S seconds, ignoring SIGINT and SIGTERM
             #sleep S        a pause of S seconds
             #exit N         the end, with status N
             #wait           reading standard input until it closes, then a wait for a signal, for ever
           Every line read is appended to the script's path + ".log".
"""

import json
import os
import signal
import sys
import time


def codex_act(script_path):
    log = open(script_path + ".log", "a", encoding="utf-8")
    last_id = "null"
    with open(script_path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    for line in lines:
        if line == "#read":
            read = sys.stdin.readline()
            log.write(read)
            log.flush()
            try:
                last_id = json.dumps(json.loads(read).get("id"))
            except ValueError:
                last_id = "null"
        elif line.startswith("#partial "):
            sys.stdout.write(line[len("#partial "):])
            sys.stdout.flush()
        elif line == "#ignore-signals":
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif line.startswith("#grandchild "):
            if os.fork() == 0:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                os.closerange(0, 3)
                time.sleep(float(line.split()[1]))
                os._exit(0)
        elif line.startswith("#sleep "):
            time.sleep(float(line.split()[1]))
        elif line.startswith("#exit "):
            sys.stdout.flush()
            os._exit(int(line.split()[1]))
        elif line == "#wait":
            for read in sys.stdin:
                log.write(read)
                log.flush()
            while True:
                signal.pause()
        else:
            sys.stdout.write(line.replace("$ID", last_id) + "\n")
            sys.stdout.flush()


def codex(behaviour, argv):
    del argv  # "app-server --stdio", as the real program gets them
    codex_act(behaviour)


MODES = {"codex": codex}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in MODES:
        sys.exit("usage: provider_fixture.py MODE [BEHAVIOUR] [PROGRAM ARGUMENTS...]")
    MODES[sys.argv[1]](sys.argv[2], sys.argv[3:])


if __name__ == "__main__":
    main()
