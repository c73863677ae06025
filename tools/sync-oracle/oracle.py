#!/usr/bin/python3
"""An independent oracle for the encrypted folder sync's wire form.

It shares no code with the C++ implementation and uses only the standard library and Debian's
python3-cryptography (for AES-256-GCM). Modes:

- no argument: one JSON document of fixtures:
  - "root_key": the 32-byte root key as hex; "owner_scope": HMAC-SHA256 under it of
    "roridud-sync-lookup-v1|sync-space|roridud-personal-v1" as lower-case hex; "device_keys": device identifiers
    with their HKDF-SHA256 keys (salt "tumbleweed-k3xq-orbit-rw-z8", info ownerScope + "|" + deviceID) as hex;
  - "operations": operations given as JSON text with keys out of order, whitespace, a null optional and an unknown
    key (the implementation reads "input"), and the canonical text it must write ("canonical"): keys sorted, no
    whitespace, "/" as "\\/", absent optionals omitted, unknown keys gone; "digest" is the SHA-256 of the
    canonical text of the record or deletion inside, which breaks ties in the merge;
  - "envelopes": for each operation, a header, its authenticated data and the serialized envelope sealed by this
    oracle under a fixed nonce, which the implementation must open to the same operation;
  - "memory_ids": correction contents with their cross-device identity: "correction_sync_" and the SHA-256 of
    the parts "v1", kind, scope kind, scope identifier, normalized cue and value in lower case, each part behind
    its UTF-8 length as an 8-byte big-endian integer (normalized: NFC, trimmed, white-space runs as one space);
- "open TEXT": TEXT is base64 of a serialized envelope; prints the plaintext the oracle decrypts under the fixture
  root key, exactly as sealed; or "NONCANONICAL" when the envelope's or the plaintext's bytes are not their
  canonical text, "BADHEADER"
  for a header with other keys, another version or an identifier not "env_" and 32 lower-case hex digits, "FAIL"
  when it does not authenticate, "MISMATCH" when the operation's device or clock is not the header's.
- "prohibited FILE": FILE holds a JSON array of texts; prints a JSON array with, for each, whether the content
  policy's two expressions (the forms of a credential, the paths of a device) find anything in it. The detector the
  policy also asks is not repeated here: a text only it refuses is false here.
"""

import base64
import hashlib
import hmac
import json
import re
import struct
import sys
import unicodedata

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT_KEY = bytes(range(0x40, 0x60))
SALT = b"tumbleweed-k3xq-orbit-rw-z8"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).replace("/", "\\/")


def owner_scope(root):
    return hmac.new(root, b"roridud-sync-lookup-v1|sync-space|roridud-personal-v1", hashlib.sha256).hexdigest()


def hkdf_sha256(ikm, salt, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def device_key(root, scope, device):
    return hkdf_sha256(root, SALT, (scope + "|" + device).encode(), 32)


def drop_absent(value):
    if isinstance(value, dict):
        return {k: drop_absent(v) for k, v in value.items() if v is not None and k != "futureField"}
    if isinstance(value, list):
        return [drop_absent(v) for v in value]
    return value


CORRECTION = {
    "schemaVersion": 2, "memoryID": "correction_" + "ab" * 32, "kind": "lexicon",
    "scope": {"kind": "app", "identifier": "com.example/editor"}, "cue": "rori dud", "preferredValue": "Roridud",
    "stage": "promoted", "confidence": 0.875, "version": 3, "confirmationReceiptID": "receipt_" + "cd" * 32,
    "independentEvidenceCount": 2, "distinctTurnCount": 2, "distinctAttributionReceiptCount": 1,
    "confirmedAtMillis": 1765000000123, "sourceUpdatedAtMillis": 1765000000456, "futureField": [1, 2],
}

OPERATIONS = [
    {"operation": "upsert", "value": {
        "key": {"kind": "correction", "recordID": "correction:" + "ab" * 32}, "sourceDeviceID": "mac-one.local_1",
        "logicalClock": 7, "createdAtMillis": 1765000001000,
        "payload": {"kind": "correction", "value": CORRECTION}}},
    {"operation": "delete", "value": {
        "key": {"kind": "correction", "recordID": "correction:" + "ef" * 32}, "sourceDeviceID": "mac-two",
        "logicalClock": 18446744073709551615, "createdAtMillis": -5,
        "correctionTombstone": {
            "tombstoneID": "tomb_1", "operationID": "op/1", "kind": "memoryForget", "targetID": "memory_9",
            "syncTargetID": None, "correctionLogicalClock": 12, "deletedThroughMillis": 1765000000000,
            "createdAtMillis": 1765000000999}}},
    {"operation": "delete", "value": {
        "key": {"kind": "setting", "recordID": "setting:speechRate"}, "sourceDeviceID": "mac-one.local_1",
        "logicalClock": 1, "createdAtMillis": 0, "correctionTombstone": None}},
    {"operation": "upsert", "value": {
        "key": {"kind": "setting", "recordID": "setting:speechRate"}, "sourceDeviceID": "mac-two",
        "logicalClock": 2, "createdAtMillis": 1,
        "payload": {"kind": "setting", "value": {"key": "speechRate",
                                                 "value": {"type": "number", "number": 1.25, "choice": "x"}}}}},
    {"operation": "upsert", "value": {
        "key": {"kind": "event", "recordID": "event:1"}, "sourceDeviceID": "mac-two", "logicalClock": 3,
        "createdAtMillis": 2, "payload": {"kind": "event", "value": {
            "type": "failed", "safeSummary": "tab\tquote\"back\\slash/ctl\u001f é ✓", "occurredAtMillis": -1}}}},
]


def expected(operation):
    value = drop_absent(operation)
    setting = value["value"].get("payload", {}).get("value", {}).get("value")
    if isinstance(setting, dict):  # only the key of the value's own type is kept
        value["value"]["payload"]["value"]["value"] = {"type": setting["type"], setting["type"]: setting[setting["type"]]}
    return value


def seal(operation_text, header, nonce):
    scope = header["ownerScope"]
    key = device_key(ROOT_KEY, scope, header["sourceDeviceID"])
    aad = canonical(header).encode()
    box = nonce + AESGCM(key).encrypt(nonce, operation_text.encode(), aad)
    return aad.decode(), canonical({"header": header, "ciphertext": base64.b64encode(box).decode()})


def fixtures():
    scope = owner_scope(ROOT_KEY)
    devices = ["mac-one.local_1", "mac-two", "Mäc_3"]
    out = {
        "root_key": ROOT_KEY.hex(), "owner_scope": scope,
        "device_keys": [{"device": d, "key": device_key(ROOT_KEY, scope, d).hex()} for d in devices],
        "operations": [], "envelopes": [],
    }
    for index, operation in enumerate(OPERATIONS):
        text = json.dumps(operation, indent=1)  # insertion order, whitespace, nulls: not canonical
        want = canonical(expected(operation))
        digest = hashlib.sha256(canonical(expected(operation)["value"]).encode()).hexdigest()
        out["operations"].append({"input": text, "canonical": want, "digest": digest})
        header = {"version": 1, "envelopeID": "env_%032x" % (index + 1), "ownerScope": scope,
                  "sourceDeviceID": operation["value"]["sourceDeviceID"],
                  "sourceSequence": operation["value"]["logicalClock"], "createdAtMillis": 1765000002000 + index}
        aad, envelope = seal(want, header, bytes([index]) * 12)
        out["envelopes"].append({"aad": aad, "envelope": envelope, "canonical": want})
    out["memory_ids"] = [{"kind": k, "scope_kind": sk, "scope_id": si, "cue": c, "value": v,
                          "id": sync_memory_id(k, sk, si, c, v)} for k, sk, si, c, v in MEMORY_IDS]
    return out


def normalized(text):
    return re.sub(r"\s+", " ", unicodedata.normalize("NFC", text).strip())


def sync_memory_id(kind, scope_kind, scope_id, cue, value):
    parts = ["v1", kind, scope_kind, scope_id, normalized(cue).lower(), normalized(value).lower()]
    message = b"".join(struct.pack(">Q", len(p.encode())) + p.encode() for p in parts)
    return "correction_sync_" + hashlib.sha256(message).hexdigest()


MEMORY_IDS = [
    ("lexicon", "global", "global", "rori dud", "Roridud"),
    ("style", "app", "com.example.editor", "  Cafe\u0301  au\tlait ", "CAFÉ"),
    ("lexicon", "project", "proj_1", "Straße", "strasse"),
]


def open_envelope(text):
    raw = base64.b64decode(text)
    envelope = json.loads(raw)
    if canonical(envelope).encode() != raw:
        return "NONCANONICAL"
    header = envelope["header"]
    if (sorted(header) != sorted(HEADER_KEYS) or header["version"] != 1
            or not re.fullmatch(r"env_[0-9a-f]{32}", header["envelopeID"])):
        return "BADHEADER"
    key = device_key(ROOT_KEY, owner_scope(ROOT_KEY), header["sourceDeviceID"])
    box = base64.b64decode(envelope["ciphertext"], validate=True)
    try:
        plain = AESGCM(key).decrypt(box[:12], box[12:], canonical(header).encode())
    except Exception:
        return "FAIL"
    operation = json.loads(plain)
    if canonical(operation).encode() != plain:
        return "NONCANONICAL"
    if (operation["value"]["logicalClock"] != header["sourceSequence"]
            or operation["value"]["sourceDeviceID"] != header["sourceDeviceID"]):
        return "MISMATCH"
    return plain.decode()


# The content policy's two expressions as the design states them, each searched anywhere, case-insensitive, with
# the departures docs/departures.md names (and only those):
#   - the secret-key form "sk-" begins a word ("\b"), or "task-management1" and "risk-assessment" would be refused;
#   - a Linux system keeps its users' and mounted files under /home, /root, /mnt, /media and /run as well;
#   - a device path begins a word: at the text's start or after white space, a quote, "=", "(" or ":".
SECRET_KEY_FORM = r"sk-[a-z0-9]{8,}"
CREDENTIAL_FORMS = re.compile(
    r"(?i)(authorization\s*:|bearer\s+[a-z0-9._-]+|api[_ -]?key\s*[:=]|token\s*[:=]|password\s*(?:[:=]|\bis\b)"
    r"|secret\s*[:=]|-----begin [a-z ]*private key-----|" + r"\b" + SECRET_KEY_FORM + ")")
DESIGN_DIRECTORIES = ["users", "volumes", "private", "var", "tmp"]
LINUX_DIRECTORIES = ["home", "root", "mnt", "media", "run"]
WORD_START = r"(?:^|[\s\"'`=(:])"
DEVICE_PATHS = re.compile(
    r"(?i)(file://|" + WORD_START + "/(" + "|".join(DESIGN_DIRECTORIES + LINUX_DIRECTORIES) + r")/|[a-z]:\\)")


def prohibited(texts):
    return [bool(CREDENTIAL_FORMS.search(t) or DEVICE_PATHS.search(t)) for t in texts]


HEADER_KEYS = ["createdAtMillis", "envelopeID", "ownerScope", "sourceDeviceID", "sourceSequence", "version"]


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "open":
        sys.stdout.write(open_envelope(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "prohibited":
        with open(sys.argv[2], encoding="utf-8") as file:
            sys.stdout.write(json.dumps(prohibited(json.load(file))))
    else:
        sys.stdout.write(json.dumps(fixtures()))
