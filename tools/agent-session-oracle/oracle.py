#!/usr/bin/python3
"""An independent oracle for the agent session model's hashed forms.

It shares no code with the C++ implementation. A typed interaction schema's canonical text is Python's own compact,
sorted-key JSON with ensure_ascii=False, with every "/" then written as "\\/" (a "/" can only stand inside a string
of JSON text, so the replacement touches nothing else); its material is the standard Base64 of those bytes, and its
digest "schema_" and the first 40 hexadecimal digits of SHA-256 over the material. A schema-less interaction hashes
the text "provider-session-only" instead. A session binding identifier is "binding_" and the first 32 hexadecimal
digits of SHA-256 over provider|session|device. Run without arguments it prints one JSON document of fixtures.
"""

import base64
import hashlib
import json
import sys


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("/", "\\/").encode("utf-8")


def stable_value(prefix, material):
    return prefix + "_" + hashlib.sha256(material.encode("utf-8")).hexdigest()[:40]


def schema_fixture(name, schema):
    text = canonical(schema)
    material = base64.b64encode(text).decode("ascii")
    return {"name": name, "schema": schema, "json": text.decode("utf-8"), "material": material,
            "digest": stable_value("schema", material)}


def binding_id(provider, session, device):
    material = provider + "|" + session + "|" + device
    return "binding_" + hashlib.sha256(material.encode("utf-8")).hexdigest()[:32]


def question(question_id, header, prompt, options, allows_other=False, is_secret=False):
    return {"question": {"_0": {
        "questionID": question_id, "header": header, "prompt": prompt,
        "options": [{"label": label, "description": description} for label, description in options],
        "allowsOther": allows_other, "isSecret": is_secret}}}


def approval(prompt, decision="accept"):
    return {"approval": {"_0": {"action": "commandExecution", "prompt": prompt, "oneShotDecision": decision}}}


def fixtures():
    schemas = [
        schema_fixture("approval_slash_ascii", approval("Run once: ls /var/log")),
        schema_fixture("approval_non_ascii", approval("Run once: ls /var/log/日志 — «café»", "approved")),
        schema_fixture("question_slash_non_ascii", question(
            "q_1:a-b.c", "Déploiement", "Continuer avec a/b ? 继续吗", [("Oui/Yes", ""), ("Non", "ne rien faire")])),
        schema_fixture("question_free_text_controls", question(
            "q2", "", "Line\none\t\"quoted\" \\ back", [], allows_other=True, is_secret=True)),
    ]
    bindings = [
        ("a", "b", "c"),
        ("a|b", "c", "d"),
        ("a", "b|c", "d"),
        ("", "", ""),
        ("codex", "thread-01J/é", "device-1"),
        ("codex", "thread-01J/e\u0301", "device-1"),
        ("claude", "6f1c2a7e-4b1d-4c7e-9f00-1234567890ab", "mac-Studio.local"),
    ]
    return {
        "schemas": schemas,
        "session_only_digest": stable_value("schema", "provider-session-only"),
        "bindings": [{"provider": p, "session": s, "device": d, "id": binding_id(p, s, d)} for p, s, d in bindings],
    }


if __name__ == "__main__":
    json.dump(fixtures(), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")
