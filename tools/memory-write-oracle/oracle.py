#!/usr/bin/python3
"""An independent oracle for memory proposals: their metadata JSON text and every digest that binds them.

It shares no code with the C++ implementation and uses only hashlib, importlib, json, os, struct and sys (the
shortest-digits number writer is the MCP policy oracle's, loaded from tools/mcp-policy-oracle). Run without
arguments it prints one JSON document of fixtures:

- "hash_components": component lists with their length-prefixed digest (8-byte big-endian UTF-8 lengths);
- "date_identity": dates (as the decimal bits of their binary64 seconds since 2001) with their identity text;
- "metadata": proposal metadata given as JSON (the form a stored proposal holds, read by the implementation),
  the owner, record identifier, content and record expiry to bind, and what must come out: the compact sorted-key
  text ("/" written as "\\/"), the version-3 and legacy proposal-binding digests and the terminal-binding digest;
- "local_record_id" and "tombstone_id": the "memory-" identifiers of a local memory write and of a tombstone.
"""

import hashlib
import importlib.util
import json
import os
import struct
import sys

_spec = importlib.util.spec_from_file_location(
    "mcp_policy_oracle", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mcp-policy-oracle", "oracle.py"))
_mcp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_mcp)

TAG = "__memory_write_v1_proposal__"


def write_string(text):
    """The MCP oracle's string form, with "/" escaped as Foundation's encoder escapes it by default."""
    return _mcp.write_string(text).replace("/", "\\/")


def write(value):
    """Compact JSON, keys ascending; integers exactly, dates (floats) in their shortest round-trip digits."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _mcp.write_number(value)
    if isinstance(value, str):
        return write_string(value)
    if isinstance(value, dict):
        return "{" + ",".join(write_string(k) + ":" + write(value[k]) for k in sorted(value)) + "}"
    raise TypeError(type(value))


def hash_components(components):
    buffer = b""
    for component in components:
        data = component.encode("utf-8")
        buffer += struct.pack(">Q", len(data)) + data
    return hashlib.sha256(buffer).hexdigest()


def bits(seconds):
    return struct.unpack("<Q", struct.pack("<d", seconds))[0]


def date_identity(seconds):
    return "none" if seconds is None else "some:%d" % bits(seconds)


def optional_text(value):
    return "none" if value is None else "some:" + value


def v3_digest(owner, proposal_id, m, content):
    o = m["originTurn"]
    return hash_components([
        "memory.write.v1.proposal-binding.v3", owner, proposal_id, m["mutation"], m["targetSourceID"],
        m["destinationDisplayName"], m["namespace"], m["scope"], m["sensitivity"], m["retention"]["humanReadable"],
        m["retention"]["enforcement"], m["remoteEgress"], o["turnID"], str(o["generation"]),
        optional_text(o.get("conversationID")), optional_text(m.get("targetRecordID")), content, m["grantID"],
        str(m["grantGeneration"]), date_identity(m["expiresAt"])])


def legacy_digest(owner, record_id, m, content):
    o = m["originTurn"]
    texts = ["memory.write.v1", owner, record_id, m["mutation"], m["targetSourceID"], m["namespace"], m["scope"],
             m["sensitivity"], m["retention"]["humanReadable"], "informational", m["remoteEgress"], o["turnID"],
             str(o["generation"]), o.get("conversationID") or "", m.get("targetRecordID") or "", content,
             m["grantID"], str(m["grantGeneration"])]
    return hashlib.sha256("\x1f".join(texts).encode("utf-8")).hexdigest()


def terminal_digest(owner, record_id, m, record_expires_at):
    o = m["originTurn"]
    components = [
        "memory.write.v1.terminal-binding.v2", owner, record_id, TAG, str(m["schemaVersion"]), m["proposalID"],
        m["mutation"], m["targetSourceID"], m["destinationDisplayName"], m["namespace"], m["scope"],
        m["sensitivity"], m["retention"]["humanReadable"], "informational", m["remoteEgress"], o["turnID"],
        str(o["generation"]), optional_text(o.get("conversationID")), optional_text(m.get("targetRecordID")),
        m["exactDigest"], m["grantID"], str(m["grantGeneration"]), date_identity(m["expiresAt"]),
        m.get("contentDisposition") or "none", m["state"], date_identity(record_expires_at)]
    receipt = m.get("receipt")
    if receipt is None:
        components.append("receipt:none")
    else:
        source = receipt["sourceReceipt"]
        components += ["receipt:present", receipt["proposalID"], source["sourceID"], source["idempotencyKey"],
                       source["recordID"], optional_text(source.get("citation")),
                       optional_text(source.get("revision")), date_identity(source["committedAt"]),
                       receipt["grounding"]]
    return hash_components(components)


def short_id(text):
    return "memory-" + hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


def metadata_cases():
    owner = "owner-\u00e9/1"
    pid = "3f2b8c1e-9d4a-4b6e-8f00-0123456789ab"
    base = {
        "schemaVersion": 3, "proposalID": pid, "mutation": "write", "targetSourceID": "local-personal",
        "destinationDisplayName": "Local personal context", "namespace": "prefs/food",
        "scope": "personal", "sensitivity": "company_internal",
        "retention": {"humanReadable": "Kept \u8a18\u61b6 \"q\" \\ \t\u0001\u007f\u2028\U0001F375 </b>",
                      "enforcement": "informational"},
        "remoteEgress": "none", "originTurn": {"turnID": "turn-7", "generation": 18446744073709551615},
        "exactDigest": "", "grantID": "builtin.local-personal.memory.write.v1",
        "grantGeneration": 18446744073709551615, "expiresAt": 787654321.123456789,
        "contentDisposition": "retained_exact", "state": "pending_review"}
    content = "I take my tea with oat milk \u2014 \u8a18\u61b6 \U0001F375 \"quoted\" \\ line\nnext\u0001\u007f\u2028"
    cases = []

    write_case = json.loads(json.dumps(base))
    write_case["exactDigest"] = v3_digest(owner, pid, write_case, content)
    cases.append({"name": "pending write", "metadata": write_case, "content": content,
                  "record_expires_at": write_case["expiresAt"]})

    forget = json.loads(json.dumps(base))
    forget.update({"mutation": "forget", "targetSourceID": "mcp.notes", "destinationDisplayName": "Team notes",
                   "namespace": "n", "scope": "company", "sensitivity": "confidential", "remoteEgress": "remote_write",
                   "targetRecordID": "rec/42", "grantID": "grant-1", "grantGeneration": 3, "expiresAt": -0.5,
                   "originTurn": {"turnID": "t", "generation": 0, "conversationID": "conv-1"}})
    forget["exactDigest"] = v3_digest(owner, pid, forget, "forget my badge number")
    cases.append({"name": "pending forget", "metadata": forget, "content": "forget my badge number",
                  "record_expires_at": forget["expiresAt"]})

    legacy = json.loads(json.dumps(base))
    legacy.update({"schemaVersion": 1, "expiresAt": 700000000.0, "state": "committed"})
    del legacy["contentDisposition"]
    legacy["exactDigest"] = legacy_digest(owner, pid, legacy, content)
    legacy["receipt"] = {"proposalID": pid, "grounding": "grounded", "sourceReceipt": {
        "sourceID": "local-personal", "idempotencyKey": pid, "recordID": short_id(owner + "|local-memory-write|" + pid),
        "citation": "roridud-context:x", "revision": "1", "committedAt": 700000001.25}}
    cases.append({"name": "committed legacy write", "metadata": legacy, "content": content,
                  "record_expires_at": 700000010.0})

    scrubbed = json.loads(json.dumps(write_case))
    scrubbed.update({"state": "committed", "contentDisposition": "scrubbed_terminal"})
    scrubbed["receipt"] = {"proposalID": pid, "grounding": "citationless_sink", "sourceReceipt": {
        "sourceID": "local-personal", "idempotencyKey": pid, "recordID": "r", "citation": "c",
        "committedAt": 787654000.0000001}}
    scrubbed["terminalBindingDigest"] = terminal_digest(owner, pid, scrubbed, scrubbed["expiresAt"])
    cases.append({"name": "scrubbed committed write", "metadata": scrubbed, "content": "",
                  "record_expires_at": scrubbed["expiresAt"]})

    cancelled = json.loads(json.dumps(forget))
    cancelled.update({"state": "cancelled", "contentDisposition": "scrubbed_terminal", "expiresAt": 1e20})
    cancelled["terminalBindingDigest"] = terminal_digest(owner, pid, cancelled, None)
    cases.append({"name": "scrubbed cancelled forget", "metadata": cancelled, "content": "",
                  "record_expires_at": None})

    out = []
    for case in cases:
        m = case["metadata"]
        expires = case["record_expires_at"]
        out.append({
            "name": case["name"], "owner": owner, "record_id": pid, "content": case["content"],
            "record_expires_at_bits": None if expires is None else str(bits(expires)),
            "input": json.dumps(m, ensure_ascii=False), "json": write(m),
            "v3": v3_digest(owner, pid, m, case["content"]),
            "legacy": legacy_digest(owner, pid, m, case["content"]),
            "terminal": terminal_digest(owner, pid, m, expires)})
    return out


def fixtures():
    component_lists = [["ab", ""], ["ab", "c"], ["a", "bc"], [], [""], ["\u8a18\u61b6", "\U0001F375", "x" * 300]]
    dates = [0.0, -0.0, 787654321.123456789, 787654321.123456789 + 2 ** -24, -978307200.0, 1e-300, 5e-324]
    return {
        "hash_components": [{"components": c, "digest": hash_components(c)} for c in component_lists],
        "date_identity": [{"bits": str(bits(d)), "identity": date_identity(d)} for d in dates],
        "metadata": metadata_cases(),
        "local_record_id": {"owner": "owner-1", "proposal_id": "p-1",
                            "id": short_id("owner-1|local-memory-write|p-1")},
        "tombstone_id": {"owner": "owner-1", "source_id": "mcp.notes", "record_id": "rec|9",
                         "id": short_id("owner-1|memory|mcp.notes|rec|9")},
    }


if __name__ == "__main__":
    if len(sys.argv) > 1:
        sys.exit("usage: oracle.py")
    json.dump(fixtures(), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")
