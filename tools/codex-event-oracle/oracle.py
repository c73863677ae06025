#!/usr/bin/python3
"""An independent oracle for the Codex provider's stable event ids.

It shares no code with the C++ implementation. The params are written as Python's own compact, sorted-key JSON with
ensure_ascii=False, every "/" then written as "\\/" (a "/" can only stand inside a string of JSON text). The id is
"codex_" and the first 32 hexadecimal digits of SHA-256 over, back to back and without separators, the method, those
params, the request key (when there is one) and the incarnation (when there is one). Run without arguments it prints
one JSON document: a list of fixtures with their ids.
"""

import hashlib
import json


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("/", "\\/")


def event_id(method, params, request_id, incarnation):
    material = method + canonical(params) + (request_id or "") + (incarnation or "")
    return "codex_" + hashlib.sha256(material.encode("utf-8")).hexdigest()[:32]


FIXTURES = [
    ("item/agentMessage/delta", {"threadId": "t1", "turnId": "turn-1", "delta": "Hello"}, None, "g:1|t:turn-1|s:1"),
    ("item/agentMessage/delta", {"threadId": "t1", "turnId": "turn-1", "delta": "Hello"}, None, "g:1|t:turn-1|s:2"),
    ("turn/completed", {"threadId": "t1", "turn": {"id": "turn-1", "status": "completed", "items": []}}, None,
     "g:2|t:turn-1|s:17"),
    ("item/commandExecution/requestApproval",
     {"threadId": "t1", "turnId": "turn-1", "itemId": "call_1", "command": "ls /tmp", "availableDecisions":
      ["accept", "decline"], "reason": None}, "n:0", "g:1|t:turn-1|s:3"),
    ("item/tool/requestUserInput",
     {"threadId": "t1", "turnId": "turn-1", "questions": [{"id": "q.1", "header": "Café", "question": "Which 表?",
                                                            "options": [{"label": "Ja", "description": ""}]}]},
     "s:cmVxLTE=", "native:g:4"),
    ("error", {"threadId": "t1", "turnId": "turn-1", "error": {"message": "tab\there \u001f"}, "willRetry": True},
     None, None),
    ("duplicate-server-request", {"operationId": "operation-run-1", "reusedRequestId": "n:7", "requestId": "n:7",
                                  "interactionEventId": "codex_a", "incomingEventId": "codex_b"}, None, None),
    ("serverRequest/resolved", {}, None, None),
]


def main():
    print(json.dumps([{"method": method, "params": params, "requestID": request_id, "incarnation": incarnation,
                       "eventID": event_id(method, params, request_id, incarnation)}
                      for method, params, request_id, incarnation in FIXTURES], ensure_ascii=False))


if __name__ == "__main__":
    main()
