#!/usr/bin/python3
"""A scripted stand-in for the coding agents' programs, for the fault modes the real programs cannot be made to show.

  provider_fixture.py MODE [BEHAVIOUR] [PROGRAM ARGUMENTS...]

A test places a small wrapper at the program's path that runs this file with its mode; the provider under test
then launches it exactly as it launches the real program. One mode per provider program:

  claude   the Claude command line (stream-JSON). Behaviour "script" (the default) reads the one input line,
           appends {"argv": [...], "input": "..."} to claude-fixture.log in its working directory, then acts out
           claude-fixture.script from that directory line by line:
             a JSON line     printed as it is, with $SESSION replaced by the session id of its arguments
             #stderr TEXT    TEXT printed on standard error
             #partial TEXT   TEXT printed without a line feed
             #ignore-signals SIGINT and SIGTERM ignored from here on
             #grandchild S   a child of the same process group that lives S seconds
             #sleep S        a pause of S seconds
             #exit N         the end, with status N
             #wait           a wait for a signal, for ever
           Without a script it answers like the real program: an init record, the answer and a result.
           Behaviour "silent" reads nothing and waits.
"""

import json
import os
import signal
import sys
import time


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


def claude_act(lines, session):
    for line in lines:
        line = line.rstrip("\n")
        word, _, rest = line.partition(" ")
        if word == "#stderr":
            sys.stderr.write(rest + "\n")
            sys.stderr.flush()
        elif word == "#partial":
            sys.stdout.write(rest)
            sys.stdout.flush()
        elif word == "#ignore-signals":
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif word == "#grandchild":
            if os.fork() == 0:
                os.closerange(0, 3)
                time.sleep(float(rest))
                os._exit(0)
        elif word == "#sleep":
            time.sleep(float(rest))
        elif word == "#exit":
            sys.stdout.flush()
            os._exit(int(rest))
        elif word == "#wait":
            while True:
                signal.pause()
        elif line:
            sys.stdout.write(line.replace("$SESSION", session) + "\n")
            sys.stdout.flush()
    os._exit(0)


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
    claude_act(lines, claude_session(argv))


MODES = {"claude": claude}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in MODES:
        sys.exit("usage: provider_fixture.py MODE [BEHAVIOUR] [PROGRAM ARGUMENTS...]")
    rest = sys.argv[2:]
    behaviour = rest.pop(0) if rest and not rest[0].startswith("-") else "script"
    MODES[sys.argv[1]](behaviour, rest)


if __name__ == "__main__":
    main()
