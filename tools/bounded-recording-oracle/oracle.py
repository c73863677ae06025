#!/usr/bin/python3
"""An independent oracle for the bounded recording segment files ("VLMREC01").

It shares no code with the C++ store. A segment file is the magic "VLMREC01", the header's length as 4 big-endian
bytes, the header (compact JSON with sorted keys, "/" unescaped), then one AES-256-GCM frame per MiB of PCM:
12-byte nonce, ciphertext, 16-byte tag. The key is HKDF-SHA256 of the 32-byte store key with the salt
"moxie.lantern-quiver.pith.k9zwxqy" and the owner scope as info. Frame i authenticates the texts
version, owner, session, segment, ordinal, generation joined by U+001F, then U+001F, the header bytes, U+001F and
"frame-i". The file is named by SHA-256 of owner, session, segment, ordinal, generation joined by U+001F, ".vlmrec".

  open KEY_HEX OWNER SESSION SEGMENT ORDINAL GENERATION FILE
      checks and opens the file; prints a JSON document: its expected name, header, nonces, the PCM's SHA-256
      and size. Exits 1 on any fault.
  seal KEY_HEX OWNER SESSION SEGMENT ORDINAL GENERATION NONCE_HEX[,NONCE_HEX...]
      writes the file of the PCM on standard input under those nonces to standard output.
"""

import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

VERSION = "bounded-recording-aesgcm-v1"
CONTAINER = "framed-aesgcm-v1"
MAGIC = b"VLMREC01"
FRAME = 1048576
SALT = b"moxie.lantern-quiver.pith.k9zwxqy"
SEP = "\x1f"


def derive(key_hex, owner):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=owner.encode("utf-8")).derive(
        bytes.fromhex(key_hex))


def file_name(owner, session, segment, ordinal, generation):
    text = SEP.join([owner, session, segment, str(ordinal), str(generation)])
    return hashlib.sha256(text.encode("utf-8")).hexdigest() + ".vlmrec"


def base_ad(owner, session, segment, ordinal, generation):
    return SEP.join([VERSION, owner, session, segment, str(ordinal), str(generation)]).encode("utf-8")


def frame_ad(base, header, index):
    return base + b"\x1f" + header + b"\x1f" + ("frame-%d" % index).encode("ascii")


def header_bytes(session, segment, ordinal, generation, size):
    header = {
        "authorityGeneration": generation, "container": CONTAINER, "frameByteCount": FRAME,
        "frameCount": (size + FRAME - 1) // FRAME, "ordinal": ordinal, "plaintextByteCount": size,
        "segmentID": segment, "sessionID": session, "version": VERSION,
    }
    return json.dumps(header, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def seal(args):
    key_hex, owner, session, segment, ordinal, generation, nonces = args
    ordinal, generation = int(ordinal), int(generation)
    nonces = [bytes.fromhex(n) for n in nonces.split(",")]
    pcm = sys.stdin.buffer.read()
    aead = AESGCM(derive(key_hex, owner))
    header = header_bytes(session, segment, ordinal, generation, len(pcm))
    base = base_ad(owner, session, segment, ordinal, generation)
    out = MAGIC + struct.pack(">I", len(header)) + header
    for index in range((len(pcm) + FRAME - 1) // FRAME):
        out += nonces[index] + aead.encrypt(nonces[index], pcm[index * FRAME:(index + 1) * FRAME],
                                            frame_ad(base, header, index))
    sys.stdout.buffer.write(out)


def open_file(args):
    key_hex, owner, session, segment, ordinal, generation, path = args
    ordinal, generation = int(ordinal), int(generation)
    data = open(path, "rb").read()
    if data[:8] != MAGIC:
        sys.exit("bad magic")
    (length,) = struct.unpack(">I", data[8:12])
    if not 1 <= length <= 1024:
        sys.exit("bad header length")
    header = data[12:12 + length]
    fields = json.loads(header)
    size = fields["plaintextByteCount"]
    if header != header_bytes(session, segment, ordinal, generation, size):
        sys.exit("header differs: %r" % header)
    aead = AESGCM(derive(key_hex, owner))
    base = base_ad(owner, session, segment, ordinal, generation)
    at, pcm, nonces = 12 + length, b"", []
    for index in range(fields["frameCount"]):
        count = min(FRAME, size - index * FRAME)
        nonce = data[at:at + 12]
        box = data[at + 12:at + 12 + count + 16]
        pcm += aead.decrypt(nonce, box, frame_ad(base, header, index))
        nonces.append(nonce.hex())
        at += 12 + count + 16
    if at != len(data) or len(pcm) != size:
        sys.exit("trailing or missing bytes")
    print(json.dumps({
        "name": file_name(owner, session, segment, ordinal, generation), "header": header.decode("utf-8"),
        "nonces": nonces, "pcm_sha256": hashlib.sha256(pcm).hexdigest(), "pcm_bytes": len(pcm),
        "file_sha256": hashlib.sha256(data).hexdigest(), "file_bytes": len(data),
    }, sort_keys=True))


if __name__ == "__main__":
    {"open": open_file, "seal": seal}[sys.argv[1]](sys.argv[2:])
