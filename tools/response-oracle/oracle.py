#!/usr/bin/python3
"""An independent oracle for the response pipeline's digests: terminal receipt proofs and the projection binding
digest of sealed response envelopes.

It shares no code with the C++ implementation. The binding digest is SHA-256 over the envelope's JSON with sorted
keys, "/" unescaped and the seal time as milliseconds since 1970 (a number written without a fraction when it is
whole, as Foundation writes doubles). Run without arguments it prints one JSON document of fixtures. The agent
loop's own digests come from the agent loop oracle beside this one.

It also gives the seven bit positions of a projection tombstone key (SHA-256 over each text's UTF-8 length as 8
big-endian bytes and its bytes; the first 28 digest bytes as big-endian 32-bit words, low 25 bits each), and, with
the arguments "open-last-response KEY_HEX OWNER_ID", opens a last-response file given on standard input (AES-256-GCM
combined box: 12-byte nonce, ciphertext, 16-byte tag; authenticated data the format label and the owner id) and
prints its record document.

With "fixed-speech-cache PROFILE REVISION POLICY_REVISION TEXT_DIGEST BINDING_HEX" it writes the current-format
fixed-phrase cache file of the PCM given on standard input (identity digest: SHA-256 over each field's text preceded
by its UTF-8 length as 4 big-endian bytes), and with "fixed-speech-cache-v1 TEXT" the version-1 legacy lead-in file
of that phrase, keyed by SHA-256 of "s2-pro|24000|<reference id>|<text>".

With "delegated-voice" it reads a JSON array of cases on standard input and prints their answers in order: the
fingerprint of a delegated speech request ({"fingerprint": request}: SHA-256 of source, the three runtime ids, the
scope, kind, project and text joined by U+001F, "" when a runtime id is missing or blank), the key of a supervised
report ({"report_key": [provider, session, event, run]}: the provider lower-cased and reduced to letters and digits,
then "claude" or "codex" when it contains them), and the claimed file name of a queue name under a lease epoch
({"claim": [name, epoch]}: the first 8 bytes of SHA-256 of the epoch in hexadecimal).
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agent-loop-oracle"))
import oracle as agent_loop  # noqa: E402

REFERENCE_DATE_UNIX = 978307200.0


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def proof(identity, canonical_text, spoken_summary, evidence_refs, sources, plan_digest="cd" * 32,
          model_call_id="call-2.a:b", model_response_id="resp_2"):
    text_hash = sha256_hex(canonical_text)
    summary_hash = None if spoken_summary is None else sha256_hex(spoken_summary)
    value = {
        "canonical_text_sha256": text_hash,
        "evidence_refs": evidence_refs,
        "identity": identity,
        "model_call_id": model_call_id,
        "model_response_id": model_response_id,
        "plan_receipt_digest": plan_digest,
        "response_receipt_digest": agent_loop.response_receipt_digest(
            identity, plan_digest, model_call_id, model_response_id, "completed", text_hash, summary_hash,
            evidence_refs, sources),
        "source_availability": sources,
        "status": "completed",
    }
    if summary_hash is not None:
        value["spoken_summary_sha256"] = summary_hash
    return value


def json_number(value):
    """Foundation writes a whole double without its fraction."""
    return int(value) if float(value).is_integer() else value


def binding_text(envelope):
    """The envelope's JSON as the binding digest sees it: sealed_at (seconds since 2001) in milliseconds since 1970."""
    value = dict(envelope)
    value["sealed_at"] = json_number((envelope["sealed_at"] + REFERENCE_DATE_UNIX) * 1000.0)
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def binding_digest(envelope):
    return sha256_hex(binding_text(envelope))


def envelope(response_id, turn_id, canonical_text, sealed_at, **fields):
    value = {
        "canonical_text": canonical_text,
        "delivery_hint": "auto",
        "evidence_refs": [],
        "generation": 7,
        "language": "en",
        "outcome": "answer",
        "required_receipt": False,
        "response_id": response_id,
        "sealed_at": sealed_at,
        "sensitivity": "public",
        "source_availability": [],
        "text_mutation_source": "none",
        "turn_id": turn_id,
    }
    value.update(fields)
    return value


RESPONSE_SOURCES = [{"required": True, "source_id": "ctxsrc_0123456789abcdef", "state": "available"},
                    {"required": False, "source_id": "mail/β", "state": "degraded"}]
PROOF_SOURCES = [{"requirement": "required", "source_id": "ctxsrc_0123456789abcdef", "status": "available"},
                 {"requirement": "optional", "source_id": "mail/β", "status": "degraded"}]
PROVEN_TEXT = "Your next meeting is at 10:30 in room 4/B.\nBring the \"draft\" \\ notes.\tThanks."
PROVEN_SUMMARY = "Your next meeting is at 10:30 in room 4/B."
EVIDENCE = ["ctxev_00000000000000a1", "doc/β"]


LAST_RESPONSE_LABEL = "roridud.last-response-buffer.v1|"


def tombstone_positions(key):
    data = b"".join(len(text.encode("utf-8")).to_bytes(8, "big") + text.encode("utf-8") for text in key)
    digest = hashlib.sha256(data).digest()
    return [int.from_bytes(digest[4 * i:4 * i + 4], "big") & ((1 << 25) - 1) for i in range(7)]


def open_last_response(key_hex, owner_id, box):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    associated = (LAST_RESPONSE_LABEL + owner_id).encode("utf-8")
    return AESGCM(bytes.fromhex(key_hex)).decrypt(box[:12], box[12:], associated)


def fixed_speech_identity_digest(profile, revision, policy_revision, text_digest):
    fields = [profile, str(int(revision)), str(int(policy_revision)), text_digest]
    return hashlib.sha256(b"".join(len(f.encode("utf-8")).to_bytes(4, "big") + f.encode("utf-8")
                                   for f in fields)).digest()


def fixed_speech_cache(profile, revision, policy_revision, text_digest, binding_hex, pcm):
    return (b"RIRUVU02" + fixed_speech_identity_digest(profile, revision, policy_revision, text_digest)
            + bytes.fromhex(binding_hex) + hashlib.sha256(pcm).digest() + len(pcm).to_bytes(4, "big") + pcm)


def legacy_fixed_speech_cache(text, pcm):
    key = hashlib.sha256(("s2-pro|24000|8d8af87156138587d2664b6277f9e184|" + text).encode("utf-8")).digest()
    return b"VIRIZO01" + key + hashlib.sha256(pcm).digest() + len(pcm).to_bytes(4, "big") + pcm


def fixtures():
    identity = agent_loop.identity(2)
    with_summary = proof(identity, PROVEN_TEXT, PROVEN_SUMMARY, EVIDENCE, PROOF_SOURCES)
    without_summary = proof(identity, PROVEN_TEXT, None, EVIDENCE, PROOF_SOURCES)
    out = [
        {"kind": "terminal_proof", "name": "with_summary", "canonical_text": PROVEN_TEXT,
         "spoken_summary": PROVEN_SUMMARY, "proof": with_summary},
        {"kind": "terminal_proof", "name": "without_summary", "canonical_text": PROVEN_TEXT,
         "spoken_summary": None, "proof": without_summary},
    ]
    escapes = "quote\" backslash\\ slash/ \b\f\n\r\t \u0001\u001f \u007f \u2028 😀 é 中文"
    envelopes = [
        ("plain", envelope("answer-T1-7", "T1", "The meeting has moved to Friday.", 787_000_000.0)),
        ("fractional_seal", envelope("answer-T1-7", "T1", "The meeting has moved to Friday.", 787_000_000.123)),
        ("escapes_and_optionals", envelope(
            "answer-" + identity["turn_id"] + "-7", identity["turn_id"], escapes + " " + PROVEN_TEXT, -1.5,
            spoken_summary="Your next meeting is at 10:30.", language="zh-Hans", sensitivity="personal",
            evidence_refs=EVIDENCE, context_snapshot_id="ctxsnap_0123456789abcdef",
            source_availability=RESPONSE_SOURCES, required_receipt=True, delivery_hint="both",
            outcome="tool_event")),
        ("proven", envelope(
            "answer-" + identity["turn_id"] + "-7", identity["turn_id"].upper(), PROVEN_TEXT, 787_000_000.5,
            spoken_summary=PROVEN_SUMMARY, evidence_refs=EVIDENCE, source_availability=RESPONSE_SOURCES,
            outcome="artifact", text_mutation_source="generated_artifact", agent_receipt_proof=with_summary)),
    ]
    for name, value in envelopes:
        out.append({"kind": "envelope", "name": name, "envelope": value, "binding_text": binding_text(value),
                    "binding_digest": binding_digest(value)})
    tombstone_keys = [
        ("initial", ["answer-T1-7", "T1", "7", "3"]),
        ("split_ab_c", ["ab", "c"]),
        ("split_a_bc", ["a", "bc"]),
        ("empty", []),
        ("unicode", ["回答-é", "T\u2028", "18446744073709551615", "1"]),
    ]
    for name, key in tombstone_keys:
        out.append({"kind": "tombstone", "name": name, "key": key, "positions": tombstone_positions(key)})
    return out


def delegated_fingerprint(request):
    ids = [request.get("session_binding_id"), request.get("event_id"), request.get("run_id")]
    if any(value is None or value.strip(" \t\n\r\x0b\x0c\x85\u2028\u2029\u00a0\u3000") == "" for value in ids):
        return ""
    parts = [request["source"]] + ids + [request.get("scope") or "", request["kind"], request["project"], request["text"]]
    return sha256_hex("\x1f".join(parts))


def supervised_report_key(provider, session, event, run):
    reduced = "".join(c for c in provider.lower() if c.isalnum())
    if "claude" in reduced:
        reduced = "claude"
    elif "codex" in reduced:
        reduced = "codex"
    if not reduced or not session or not event or not run:
        return None
    return sha256_hex("\x1f".join([reduced, session, event, run]))


def claimed_name(name, epoch):
    return name + ".__roridud_claim__" + hashlib.sha256(epoch.encode("utf-8")).hexdigest()[:16] + ".claimed"


def delegated_voice(cases):
    answers = []
    for case in cases:
        if "fingerprint" in case:
            answers.append(delegated_fingerprint(case["fingerprint"]))
        elif "report_key" in case:
            answers.append(supervised_report_key(*case["report_key"]))
        else:
            answers.append(claimed_name(*case["claim"]))
    return answers


if __name__ == "__main__" and len(sys.argv) == 2 and sys.argv[1] == "delegated-voice":
    print(json.dumps(delegated_voice(json.load(sys.stdin))))
elif __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "open-last-response":
    sys.stdout.buffer.write(open_last_response(sys.argv[2], sys.argv[3], sys.stdin.buffer.read()))
elif __name__ == "__main__" and len(sys.argv) == 7 and sys.argv[1] == "fixed-speech-cache":
    sys.stdout.buffer.write(fixed_speech_cache(*sys.argv[2:7], sys.stdin.buffer.read()))
elif __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "fixed-speech-cache-v1":
    sys.stdout.buffer.write(legacy_fixed_speech_cache(sys.argv[2], sys.stdin.buffer.read()))
elif __name__ == "__main__":
    json.dump({"fixtures": fixtures()}, sys.stdout, ensure_ascii=True, sort_keys=True)
    sys.stdout.write("\n")
