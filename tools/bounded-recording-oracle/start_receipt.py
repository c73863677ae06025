#!/usr/bin/python3
"""An independent oracle for the identifiers a bounded recording's capture is named by. It shares no code with
the application.

  digest UID
      prints the device digest: SHA-256 of the UID's UTF-8 bytes, 64 lowercase hex digits.
  start SESSION SEGMENT ORDINAL GENERATION CAPTURE_GEN OWNER_GEN READY_NS UID
      prints "recording-start-" and the first 48 hex digits of SHA-256 over the eight texts session, segment (UUIDs
      in lowercase), ordinal, generation, capture generation, owner generation, ready time (decimal) and the
      digest of the UID trimmed of surrounding whitespace, joined by U+001F.
"""

import hashlib
import sys


def digest(uid):
    return hashlib.sha256(uid.encode("utf-8")).hexdigest()


def main(argv):
    if argv[1] == "digest":
        print(digest(argv[2]))
    elif argv[1] == "start":
        session, segment, ordinal, generation, capture, owner, ready, uid = argv[2:10]
        parts = [session.lower(), segment.lower(), str(int(ordinal)), str(int(generation)), str(int(capture)),
                 str(int(owner)), str(int(ready)), digest(uid.strip())]
        print("recording-start-" + hashlib.sha256("\x1f".join(parts).encode("utf-8")).hexdigest()[:48])
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main(sys.argv)
