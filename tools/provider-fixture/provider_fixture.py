#!/usr/bin/python3
"""A scripted stand-in for the coding agents' programs, for the fault modes the real programs cannot be made to show.

  provider_fixture.py MODE [BEHAVIOUR] [PROGRAM ARGUMENTS...]

A test places a small wrapper at the program's path that runs this file with its mode; the provider under test
then launches it exactly as it launches the real program. One mode per provider program, each acting out a script
line by line with these directives:

  a JSON line     printed as it is (with a line feed), its placeholder replaced ($ID or $SESSION, below)
  #stderr TEXT    TEXT printed on standard error
  #partial TEXT   TEXT printed without a line feed
  #ignore-signals SIGINT and SIGTERM ignored from here on
  #grandchild S   a child of the same process group that lives S seconds (in codex mode ignoring SIGINT and SIGTERM)
  #sleep S        a pause of S seconds
  #until PATH     a pause until the file PATH exists
  #exit N         the end, with status N
  #wait           reading standard input until it closes, then a wait for a signal, for ever
  #read           (codex) one line read from standard input; $ID stands for its "id" from then on

  codex    the Codex app server (JSON-RPC, one object a line). BEHAVIOUR is the path of the script; every line read
           is appended to the script's path + ".log".
  claude   the Claude command line (stream-JSON). Behaviour "script" (the default) reads the one input line,
           appends {"argv": [...], "input": "..."} to claude-fixture.log in its working directory, then acts out
           claude-fixture.script from that directory, $SESSION standing for the session id of its arguments.
           Without a script it answers like the real program: an init record, the answer and a result.
           Behaviour "silent" reads nothing and waits.
  script   a user's script for the script provider (JSON lines). Behaviour "script" (the default) reads the one
           request line, appends it to script-fixture.log in its working directory, then acts out
           script-fixture.script from that directory, $RUN standing for the request's "run_id". Without a script it
           accepts and, for a dispatch, reports its run started and completed. Behaviour "silent" reads nothing
           and waits.
"""

import json
import os
import signal
import sys
import time


def ignore_stop_signals():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def act(lines, placeholder, value, log=None, grandchild_ignores_signals=False):
    """Acts out a script; a "#read" line (codex) makes `value` the id of the line read."""
    for line in lines:
        line = line.rstrip("\n")
        word, _, rest = line.partition(" ")
        if word == "#read":
            read = sys.stdin.readline()
            if log:
                log.write(read)
                log.flush()
            try:
                value = json.dumps(json.loads(read).get("id"))
            except ValueError:
                value = "null"
        elif word == "#stderr":
            sys.stderr.write(rest + "\n")
            sys.stderr.flush()
        elif word == "#partial":
            sys.stdout.write(rest)
            sys.stdout.flush()
        elif word == "#ignore-signals":
            ignore_stop_signals()
        elif word == "#grandchild":
            if os.fork() == 0:
                if grandchild_ignores_signals:
                    ignore_stop_signals()
                os.closerange(0, 3)
                time.sleep(float(rest))
                os._exit(0)
        elif word == "#sleep":
            time.sleep(float(rest))
        elif word == "#until":
            # Works until the test lets it finish, however long that takes on a loaded machine.
            while not os.path.exists(rest):
                time.sleep(0.02)
        elif word == "#exit":
            sys.stdout.flush()
            os._exit(int(rest))
        elif word == "#wait":
            for read in sys.stdin:
                if log:
                    log.write(read)
                    log.flush()
            while True:
                signal.pause()
        elif line:
            sys.stdout.write(line.replace(placeholder, value) + "\n")
            sys.stdout.flush()
    sys.stdout.flush()
    os._exit(0)


def codex(behaviour, argv):
    del argv  # "app-server --stdio", as the real program gets them
    with open(behaviour, encoding="utf-8") as f:
        lines = [line for line in f if line.strip()]
    with open(behaviour + ".log", "a", encoding="utf-8") as log:
        act(lines, "$ID", "null", log=log, grandchild_ignores_signals=True)


def claude_session(argv):
    for flag in ("--session-id", "--resume"):
        if flag in argv and argv.index(flag) + 1 < len(argv):
            return argv[argv.index(flag) + 1]
    return ""


def claude_default_script():
    return [
        '{"type":"system","subtype":"init","session_id":"$SESSION"}',
        '{"type":"assistant","session_id":"$SESSION","message":{"role":"assistant","content":'
        '[{"type":"text","text":"Done.\\nRORIDUD_VOICE_SUMMARY: Answered the question from the fixture."}]}}',
        '{"type":"result","subtype":"success","is_error":false,"session_id":"$SESSION","result":'
        '"Done.\\nRORIDUD_VOICE_SUMMARY: Answered the question from the fixture."}',
        "#exit 0",
    ]


def claude(behaviour, argv):
    if behaviour == "silent":
        while True:
            signal.pause()
    received = sys.stdin.readline()
    with open("claude-fixture.log", "a", encoding="utf-8") as log:
        log.write(json.dumps({"argv": argv, "input": received}) + "\n")
    try:
        with open("claude-fixture.script", encoding="utf-8") as script:
            lines = script.readlines()
    except FileNotFoundError:
        lines = claude_default_script()
    act(lines, "$SESSION", claude_session(argv))


def script_default(request):
    if request.get("operation") == "create":
        return [json.dumps({"type": "accepted", "provider_session_id": "script-session",
                            "device_id": request.get("device_id", ""), "cwd": request.get("cwd", "")}), "#exit 0"]
    return [
        '{"type":"accepted","provider_run_id":"script-run-$RUN"}',
        '{"type":"event","kind":"started"}',
        '{"type":"event","kind":"completed","detail":"Finished the task from the fixture."}',
        "#exit 0",
    ]


def script(behaviour, argv):
    del argv  # the profile's arguments, verbatim
    if behaviour == "silent":
        while True:
            signal.pause()
    received = sys.stdin.readline()
    with open("script-fixture.log", "a", encoding="utf-8") as log:
        log.write(received if received.endswith("\n") else received + "\n")
    try:
        request = json.loads(received)
    except ValueError:
        request = {}
    try:
        with open("script-fixture.script", encoding="utf-8") as lines:
            lines = lines.readlines()
    except FileNotFoundError:
        lines = script_default(request)
    act(lines, "$RUN", str(request.get("run_id", "")))


MODES = {"codex": codex, "claude": claude, "script": script}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in MODES:
        sys.exit("usage: provider_fixture.py MODE [BEHAVIOUR] [PROGRAM ARGUMENTS...]")
    rest = sys.argv[2:]
    behaviour = rest.pop(0) if rest and not rest[0].startswith("-") else "script"
    MODES[sys.argv[1]](behaviour, rest)


if __name__ == "__main__":
    main()
