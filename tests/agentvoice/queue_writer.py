#!/usr/bin/python3
"""Another agent process of the same user, writing into the delegated speech queue folder.

"hostile FOLDER OUTSIDE" drops one good request and five that must be refused: mode 0644, a symbolic link to a
good request outside the folder, a hard link to one, 65,537 bytes, and a half-written file whose writer died.
"race FOLDER COUNT" writes COUNT requests one after the other under the one name "a.json", each renamed into place
with RENAME_NOREPLACE only while the name is free (a hard link would be refused as one), so that every request it
wrote must be heard exactly once.
"one FOLDER ID" drops the one good request ID, written aside and renamed into place, as an agent's hook does.
"""

import ctypes
import errno
import json
import os
import sys
import time


def request(event_id):
    return json.dumps({"version": 1, "id": event_id, "kind": "completed", "source": "codex", "project": "alpha",
                       "text": "The build finished"}).encode()


def write(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    os.write(fd, data)
    os.fchmod(fd, mode)
    os.close(fd)


def hostile(folder, outside):
    write(os.path.join(folder, "wide.json"), request("wide"), 0o644)
    write(os.path.join(outside, "target.json"), request("linked"))
    os.symlink(os.path.join(outside, "target.json"), os.path.join(folder, "link.json"))
    write(os.path.join(outside, "hard-target.json"), request("hard"))
    os.link(os.path.join(outside, "hard-target.json"), os.path.join(folder, "hard.json"))
    big = request("big")
    write(os.path.join(folder, "big.json"), big + b" " * (65537 - len(big)))
    whole = request("half")
    write(os.path.join(folder, "half.json"), whole[: len(whole) // 2])
    # The good request appears complete under its name: written aside, then renamed.
    write(os.path.join(folder, ".good.tmp"), request("good"))
    os.rename(os.path.join(folder, ".good.tmp"), os.path.join(folder, "good.json"))


LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_NOREPLACE = 1


def rename_without_replacing(source, target):
    if LIBC.renameat2(AT_FDCWD, source.encode(), AT_FDCWD, target.encode(), RENAME_NOREPLACE) == 0:
        return True
    if ctypes.get_errno() == errno.EEXIST:
        return False
    raise OSError(ctypes.get_errno(), "renameat2")


def race(folder, count):
    for index in range(count):
        aside = os.path.join(folder, ".writer-%d" % index)
        write(aside, request("r%d" % index))
        while not rename_without_replacing(aside, os.path.join(folder, "a.json")):
            time.sleep(0.0005)


if __name__ == "__main__":
    if sys.argv[1] == "hostile":
        hostile(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "one":
        write(os.path.join(sys.argv[2], ".%s.tmp" % sys.argv[3]), request(sys.argv[3]))
        os.rename(os.path.join(sys.argv[2], ".%s.tmp" % sys.argv[3]), os.path.join(sys.argv[2], sys.argv[3] + ".json"))
    else:
        race(sys.argv[2], int(sys.argv[3]))
