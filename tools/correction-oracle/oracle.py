#!/usr/bin/python3
"""An independent oracle for correction learning's stored forms and identifiers.

It shares no code with the C++ implementation and uses only the standard library. It prints one JSON document:

- "digests": lists of text parts with their public digest: "sha256:" and the SHA-256 of the parts, each behind
  its UTF-8 length as an 8-byte big-endian integer, in lower-case hex;
- "memories": corrections (owner, kind, scope, cue, value) with the memory id ("correction_" and the digest of
  "v1", owner, kind, scope kind, scope identifier, lower-cased normalized cue and value), the cross-device id
  ("correction_sync_", the same without the owner), and the normalized cue and value (NFC, trimmed, every run of
  white space one space, case kept);
- "receipts": a memory id and evidence digests with the receipt id ("receipt_" and the digest of the id and the
  evidence digests in order);
- "evidence": owner, cue, value and receipt with the evidence digest (the digest with its "sha256:" prefix) and
  the audit ids of an accepted, a duplicate and a rejected outcome of the signals "signal-1", "signal-2" and
  "signal-3" ("correction_audit_" and the digest of owner, operation, outcome);
- "record_ids": owners with the envelope's record id: "correction_snapshot_" and the hex SHA-256 of
  "correction-snapshot-v1|" + owner;
- "migration": an owner with the owner-scope target ("owner_scope_" and the digest of the owner), the barrier
  tombstone id (digest of owner, "migration_v2_legacy_forget_clear", "personalizationClear", target) and the
  migration audit id (digest of owner, "migration_v2_legacy_forget_clear", "cleared");
- "replication": what a merge of a paired device's sends writes: for a merged tombstone its audit id (digest of
  owner, "merge:" and the tombstone id, "tombstoneMerged"); for a received correction its local memory id (the
  memory id above, with the receiving owner), its audit operation ("replicated_" and the digest of the sync record
  id, the source device, the logical clock in decimal and the confirmation receipt) and audit id (digest of owner,
  that operation, "replicatedConfirmed");
- "snapshot": "input", a snapshot written with keys out of order, whitespace, null optionals, unknown keys, an
  owner as a bare string, the largest unsigned 64-bit values and a cue with "/"; "canonical", the text the
  implementation must write back (keys sorted, no whitespace, "/" as "\\/", absent optionals left out, unknown
  keys gone, the owner as {"rawValue": ...}, a whole number of seconds as an integer); and "digest", the envelope
  digest of the canonical text ("sha256:" and its hex SHA-256).
"""

import hashlib
import json
import re
import struct
import unicodedata

U64_MAX = 2**64 - 1


def framed(parts):
    out = b""
    for part in parts:
        data = part.encode("utf-8")
        out += struct.pack(">Q", len(data)) + data
    return out


def digest(parts):
    return "sha256:" + hashlib.sha256(framed(parts)).hexdigest()


def hexdigest(parts):
    return digest(parts)[len("sha256:"):]


def normalized(text):
    composed = unicodedata.normalize("NFC", text)
    # Trimming: separators, U+0009..U+000D and U+0085 at both ends.
    def is_trim(ch):
        return ch in "\t\n\x0b\x0c\r\x85" or unicodedata.category(ch).startswith("Z")
    start, end = 0, len(composed)
    while start < end and is_trim(composed[start]):
        start += 1
    while end > start and is_trim(composed[end - 1]):
        end -= 1
    return re.sub(r"\s+", " ", composed[start:end])


def memory_ids(owner, kind, scope_kind, scope_id, cue, value):
    c, v = normalized(cue).lower(), normalized(value).lower()
    return ("correction_" + hexdigest(["v1", owner, kind, scope_kind, scope_id, c, v]),
            "correction_sync_" + hexdigest(["v1", kind, scope_kind, scope_id, c, v]))


def number(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if value == int(value) and abs(value) <= 2**53:
        return str(int(value))
    return repr(value)


def canonical(value):
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(canonical(k) + ":" + canonical(v) for k, v in items) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False).replace("/", "\\/")
    if value is None:
        raise ValueError("null is never written")
    return number(value)


def without_nulls(value):
    if isinstance(value, dict):
        return {k: without_nulls(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [without_nulls(v) for v in value]
    return value


OWNER = "owner-\u00e9/1"


def provenance(signal, turn, receipt, at):
    return {"signalID": signal, "sourceTurnID": turn, "sourceKind": "anchoredInsertionEdit", "receiptID": receipt,
            "evidenceDigest": digest([OWNER, "teh", "the", receipt]), "occurredAt": at}


def snapshot_fixture():
    memory_id, _ = memory_ids(OWNER, "lexicon", "app", "com.example.editor", "a/b", "A/B")
    prov = provenance("signal-1", "turn-1", "receipt-1", 1.5)
    memory = {
        "memoryID": memory_id, "ownerID": {"rawValue": OWNER}, "kind": "lexicon",
        "scope": {"kind": "app", "identifier": "com.example.editor", "extra": 1},
        "cue": "a/b", "preferredValue": "A/B", "stage": "promoted", "confidence": 0.92,
        "why": "3 independently attributed correction(s); stage promoted.", "provenance": [prov],
        "replicatedConfirmation": {
            "syncRecordID": "sync-1", "sourceDeviceID": "device-2", "syncLogicalClock": U64_MAX,
            "sourceVersion": U64_MAX, "confirmationReceiptID": "receipt_x", "independentEvidenceCount": 3,
            "distinctTurnCount": 3, "distinctAttributionReceiptCount": 3, "confirmedAt": 0.0,
            "sourceUpdatedAt": 100.25, "receivedAt": 86400.0},
        "receipt": {"receiptID": "receipt_" + hexdigest([memory_id, prov["evidenceDigest"]]),
                    "independentEvidenceCount": 1, "distinctTurnCount": 1, "distinctAttributionReceiptCount": 1,
                    "hasContradiction": False, "lastEvidenceAt": 1.5},
        "validAt": 0.0, "expiresAt": None, "version": U64_MAX, "createdAt": 0.0, "updatedAt": 781234567.125,
    }
    second = dict(memory)
    second.update({"memoryID": "correction_plain", "ownerID": OWNER, "kind": "style", "stage": "oneShot",
                   "confidence": 0.35, "provenance": [], "replicatedConfirmation": None,
                   "expiresAt": 2592001.5, "version": 1})
    tombstone = {"tombstoneID": "correction_tombstone_1", "ownerID": {"rawValue": OWNER}, "operationID": "op-1",
                 "kind": "memoryForget", "targetID": memory_id, "syncTargetID": None, "logicalClock": U64_MAX,
                 "deletedThrough": None, "createdAt": 12.0}
    clear = dict(tombstone, tombstoneID="correction_tombstone_2", kind="personalizationClear",
                 syncTargetID="correction_sync_1", deletedThrough=11.5, logicalClock=7)
    entry = {"signalID": "signal-1", "memoryID": memory_id, "sourceTurnID": "turn-1", "receiptID": "receipt-1",
             "sourceKind": "explicitPriorTurnCorrection", "evidenceDigest": prov["evidenceDigest"],
             "occurredAt": 1.5, "retractedAt": None, "unknown": [1, 2]}
    audit = {"auditID": "correction_audit_1", "ownerID": {"rawValue": OWNER}, "operationID": "signal-1",
             "signalID": None, "sourceTurnID": None, "action": "tombstoneMerged", "reasonCode": "a_b",
             "occurredAt": -0.5}
    snapshot = {"audit": [audit], "tombstones": [tombstone, clear], "evidence": [entry],
                "memories": [second, memory], "logicalClock": U64_MAX, "schemaVersion": 2, "ownerID": OWNER,
                "future": {"k": None}}
    text = json.dumps(snapshot, indent=1, ensure_ascii=False)
    expected = without_nulls(json.loads(text))
    expected.pop("future")
    expected["ownerID"] = {"rawValue": OWNER}
    expected["memories"][0]["ownerID"] = {"rawValue": OWNER}
    for m in expected["memories"]:
        m["scope"].pop("extra")
    expected["evidence"][0].pop("unknown")
    return text, canonical(expected)


def main():
    digests = [[], ["a"], ["ab"], ["a", "b"], ["", "a"], ["v1", "\u4e2d\u6587", "e\u0301"]]
    memories = [
        (OWNER, "lexicon", "global", "global", "  Teh \n\t quick  ", "THE quick"),
        (OWNER, "style", "app", "com.example.editor", "e\u0301clair", "\u00c9CLAIR"),
        ("owner-2", "conversationalFact", "project", "proj-1", "\u4e2d\u5c71", "\u4e2d\u5c71\u8def"),
    ]
    text, canon = snapshot_fixture()
    out = {
        "digests": [{"parts": p, "digest": digest(p)} for p in digests],
        "memories": [{"owner": o, "kind": k, "scopeKind": sk, "scopeID": si, "cue": c, "value": v,
                      "normalizedCue": normalized(c), "normalizedValue": normalized(v),
                      "memoryID": memory_ids(o, k, sk, si, c, v)[0],
                      "syncMemoryID": memory_ids(o, k, sk, si, c, v)[1]} for (o, k, sk, si, c, v) in memories],
        "receipts": [{"memoryID": "correction_x", "evidence": e,
                      "receiptID": "receipt_" + hexdigest(["correction_x"] + e)}
                     for e in [[], ["sha256:1"], ["sha256:1", "sha256:2"], ["sha256:2", "sha256:1"]]],
        "evidence": {"owner": OWNER, "cue": "teh", "value": "the", "receipt": "receipt-1", "operation": "signal-1",
                     "digest": digest([OWNER, "teh", "the", "receipt-1"]),
                     "audit": {o: "correction_audit_" + hexdigest([OWNER, signal, o])
                               for o, signal in [("accepted", "signal-1"), ("duplicate", "signal-2"),
                                                 ("rejected", "signal-3")]}},
        "record_ids": [{"owner": o, "recordID": "correction_snapshot_" +
                        hashlib.sha256(("correction-snapshot-v1|" + o).encode()).hexdigest()}
                       for o in [OWNER, "owner-2"]],
        "migration": {"owner": OWNER, "target": "owner_scope_" + hexdigest([OWNER])},
        "snapshot": {"input": text, "canonical": canon, "digest": "sha256:" + hashlib.sha256(canon.encode()).hexdigest()},
    }
    sync_id = memory_ids(OWNER, "lexicon", "global", "global", "rori dud", "Roridud")[1]
    record = "correction:" + sync_id
    replicated_op = "replicated_" + hexdigest([record, "device_two", str(U64_MAX), "receipt_a"])
    out["replication"] = {
        "owner": OWNER, "tombstoneID": "correction_tombstone_t1",
        "mergeAuditID": "correction_audit_" + hexdigest([OWNER, "merge:correction_tombstone_t1", "tombstoneMerged"]),
        "cue": "rori dud", "value": "Roridud", "syncMemoryID": sync_id, "syncRecordID": record,
        "sourceDeviceID": "device_two", "syncLogicalClock": U64_MAX, "confirmationReceiptID": "receipt_a",
        "memoryID": memory_ids(OWNER, "lexicon", "global", "global", "rori dud", "Roridud")[0],
        "operationID": replicated_op,
        "auditID": "correction_audit_" + hexdigest([OWNER, replicated_op, "replicatedConfirmed"]),
    }
    op = "migration_v2_legacy_forget_clear"
    out["migration"]["tombstoneID"] = "correction_tombstone_" + hexdigest(
        [OWNER, op, "personalizationClear", out["migration"]["target"]])
    out["migration"]["auditID"] = "correction_audit_" + hexdigest([OWNER, op, "cleared"])
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
