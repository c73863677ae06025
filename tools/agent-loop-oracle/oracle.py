#!/usr/bin/python3
"""An independent oracle for the agent loop's canonical JSON and digests.

It shares no code with the C++ implementation: the canonical text is Python's own compact, sorted-key JSON with
ensure_ascii=False (so "/" stays as it is, the short escapes \\" \\\\ \\b \\f \\n \\r \\t are used, other controls
below U+0020 are written \\u00xx in lower case, and every other character is its UTF-8 bytes), and SHA-256 comes
from hashlib. Run without arguments it prints one JSON document: fixtures with their inputs and the canonical
texts and digests the implementation must reproduce. Later parts of the system (the fake gateway, the event
streams of tests) import the functions below.
"""

import hashlib
import json
import sys


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sha256_hex(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def digest(value):
    return sha256_hex(canonical(value))


def capability_digest(capabilities):
    ordered = sorted(capabilities, key=lambda c: (c["capability_id"].encode(), c["name"].encode()))
    return digest(ordered)


def plan_receipt_digest(input_receipt, model_call_id, controller_arguments_json):
    receipt = {
        "attempt_id": input_receipt["attempt_id"],
        "capability_digest": input_receipt["capability_digest"],
        "controller_arguments_sha256": sha256_hex(controller_arguments_json),
        "conversation_id": input_receipt["conversation_id"],
        "generation": input_receipt["generation"],
        "model_call_id": model_call_id,
        "previous_receipt_digest": input_receipt["previous_receipt_digest"],
        "privacy_epoch": input_receipt["privacy_epoch"],
        "round": input_receipt["round"],
        "transcript_sha256": input_receipt["transcript_sha256"],
        "turn_id": input_receipt["turn_id"],
    }
    return digest(receipt)


def response_receipt_digest(identity, plan_digest, model_call_id, model_response_id, status, canonical_text_sha256,
                            spoken_summary_sha256, evidence_refs, source_availability):
    receipt = {
        "attempt_id": identity["attempt_id"],
        "canonical_text_sha256": canonical_text_sha256,
        "conversation_id": identity["conversation_id"],
        "evidence_refs": evidence_refs,
        "generation": identity["generation"],
        "model_call_id": model_call_id,
        "model_response_id": model_response_id,
        "plan_receipt_digest": plan_digest,
        "round": identity["round"],
        "source_availability": source_availability,
        "spoken_summary_sha256": spoken_summary_sha256,
        "status": status,
        "turn_id": identity["turn_id"],
    }
    return digest(receipt)


def tool_request_id(input_receipt, model_call_id, index, capability_id, name, arguments_json):
    request = {
        "arguments_json": arguments_json,
        "capability_digest": input_receipt["capability_digest"],
        "capability_id": capability_id,
        "conversation_id": input_receipt["conversation_id"],
        "generation": input_receipt["generation"],
        "index": index,
        "model_call_id": model_call_id,
        "name": name,
        "privacy_epoch": input_receipt["privacy_epoch"],
        "round": input_receipt["round"],
        "transcript_sha256": input_receipt["transcript_sha256"],
        "turn_id": input_receipt["turn_id"],
    }
    return "tool_" + digest(request)


# --- Fixtures --------------------------------------------------------------------------------------------------

CONVERSATION = "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b"
TURN = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"
ATTEMPTS = ["11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
            "bbbbbbbb-cccc-4ddd-aeee-ffffffffffff"]
TRANSCRIPT = "  把 https://example.com/a/b 的摘要念给我听 \n"
CAPABILITIES = [
    {"action_class": "read", "capability_id": "context.search.v1", "description": "Search allowed context / notes",
     "name": "search_allowed_context"},
    {"action_class": "proposal", "capability_id": "agent.task.v1", "description": "Propose a \"task\"\tto review",
     "name": "propose_task"},
]
SOURCES = [{"requirement": "required", "source_id": "ctxsrc_0123456789abcdef", "status": "available"},
           {"requirement": "optional", "source_id": "mail", "status": "degraded"}]


def identity(round_number):
    return {"attempt_id": ATTEMPTS[round_number], "conversation_id": CONVERSATION, "generation": 7,
            "round": round_number, "turn_id": TURN}


def input_receipt(round_number, previous):
    return {"attempt_id": ATTEMPTS[round_number], "capability_digest": capability_digest(CAPABILITIES),
            "conversation_id": CONVERSATION, "generation": 7, "previous_receipt_digest": previous,
            "privacy_epoch": 9007199254740991, "round": round_number, "transcript_sha256": sha256_hex(TRANSCRIPT),
            "turn_id": TURN}


SHARED_EVIDENCE = "ctxev_00000000000000a1"


def context_search_output(round_number):
    """A context search output of a successful call: the context's source and one that timed out."""
    return {
        "snapshot_id": "ctxsnap_0123456789abcdef",
        "source_availability": [
            {"source_id": "ctxsrc_0123456789abcdef", "state": "available", "result_count": 2},
            {"source_id": "ctxsrc_%016x" % (0xf0 + round_number), "state": "timed_out", "result_count": 0},
        ],
        "evidence": [
            {"evidence_id": SHARED_EVIDENCE, "source_id": "ctxsrc_0123456789abcdef", "untrusted_text": "Shared"},
            {"evidence_id": "ctxev_00000000000000b%d" % round_number, "source_id": "ctxsrc_0123456789abcdef",
             "untrusted_text": "Round %d / note" % round_number},
        ],
    }


def is_context_search_output(output):
    return isinstance(output, dict) and set(output) == {"snapshot_id", "evidence", "source_availability"}


def expected_evidence_refs(context, priors):
    refs = [item["citation_id"] for item in context["evidence"]]
    for prior in priors:
        for output in prior["tool_outputs"]:
            if is_context_search_output(output):
                refs += [item["evidence_id"] for item in output["evidence"]]
    return list(dict.fromkeys(refs))


def expected_source_availability(context, priors):
    entries = list(context["source_availability"])
    seen = {entry["source_id"] for entry in entries}
    for prior in priors:
        for result, output in zip(prior["tool_results"], prior["tool_outputs"]):
            if is_context_search_output(output):
                for source in output["source_availability"]:
                    if source["source_id"] not in seen:
                        seen.add(source["source_id"])
                        entries.append({"requirement": "optional", "source_id": source["source_id"],
                                        "status": "available" if source["state"] == "available" else "unavailable"})
            if result["request_id"] not in seen:
                seen.add(result["request_id"])
                entries.append({"requirement": "required", "source_id": result["request_id"],
                                "status": "available" if result["status"] == "ok" else "unavailable"})
    return entries


def prior_round(round_number, previous):
    receipt = input_receipt(round_number, previous)
    model_call_id = "call-%d.a:b_c" % round_number
    model_response_id = "resp_%d" % round_number
    controller_arguments = json.dumps({"tool_calls": [{"capability_id": "context.search.v1",
                                                       "arguments": {"query": "摘要 a/b", "limit": 4}}]},
                                      ensure_ascii=False)
    plan_digest = plan_receipt_digest(receipt, model_call_id, controller_arguments)
    evidence_refs = ["ctxev_00000000000000%02d" % round_number, "doc/β"]
    response_digest = response_receipt_digest(identity(round_number), plan_digest, model_call_id, model_response_id,
                                              "requires_tool", None, None, evidence_refs, SOURCES)
    tool_output = context_search_output(round_number)
    denied_output = {"reason": "denied by the user"}
    return {
        "canonical_text_sha256": None,
        "controller_arguments_json": controller_arguments,
        "evidence_refs": evidence_refs,
        "input_receipt": receipt,
        "model_call_id": model_call_id,
        "model_response_id": model_response_id,
        "receipt_digest": plan_digest,
        "response_receipt_digest": response_digest,
        "round": round_number,
        "source_availability": SOURCES,
        "spoken_summary_sha256": None,
        "status": "requires_tool",
        "tool_results": [{"output_json": canonical(tool_output).decode("utf-8"),
                          "receipt_digest": None,
                          "request_id": tool_request_id(receipt, model_call_id, 0, "context.search.v1",
                                                        "search_allowed_context", '{"limit":4,"query":"摘要 a/b"}'),
                          "status": "ok"},
                         {"output_json": canonical(denied_output).decode("utf-8"),
                          "receipt_digest": None,
                          "request_id": tool_request_id(receipt, model_call_id, 1, "agent.task.v1", "propose_task",
                                                        '{"title":"x"}'),
                          "status": "denied"}],
        "tool_outputs": [tool_output, denied_output],
    }


def request(round_number):
    priors = []
    previous = None
    for number in range(round_number):
        prior = prior_round(number, previous)
        previous = prior["response_receipt_digest"]
        priors.append(prior)
    wire_priors = [{k: v for k, v in p.items() if k != "tool_outputs"} for p in priors]
    value = {
        "agent_protocol": 2,
        "authoritative_transcript": {"authority": "authoritative", "language": "zh-Hans", "sha256": sha256_hex(TRANSCRIPT),
                                     "source": "challenger", "text": TRANSCRIPT},
        "context": {
            "capabilities": CAPABILITIES,
            "capability_digest": capability_digest(CAPABILITIES),
            "conversation_history": [{"role": "user", "text": "上一句"}, {"role": "assistant", "text": ""}],
            "evidence": [{"citation_id": "c1", "summary": "A note with \u0001 a control and a \\ backslash"},
                         {"citation_id": SHARED_EVIDENCE, "summary": "Also found by a search"}],
            "privacy_epoch": 9007199254740991,
            "response_mode": "fully_silent",
            "source_availability": SOURCES,
            "surface_override": None,
            "target_summary": "captured_editable_target",
        },
        "deadline_ms": 60000,
        "identity": identity(round_number),
        "prior_rounds": wire_priors,
        "protocol": 2,
        "type": "agent.request",
    }
    return value, priors


def fixtures():
    out = []
    for name, value in [
        ("escapes", {"s": "quote\" backslash\\ slash/ \b\f\n\r\t \u0000\u0001\u001f \u007f \u2028 😀 é", "n": None,
                     "z": [True, False, 0, 9007199254740991], "Z": {}, "é": "key order by bytes", "a": []}),
        ("nested_order", {"b": {"d": 1, "c": [{"y": 2, "x": 1}]}, "a": "/"}),
    ]:
        text = canonical(value)
        out.append({"kind": "canonical", "name": name, "value": value, "canonical": text.decode("utf-8"),
                    "sha256": sha256_hex(text)})
    out.append({"kind": "capability_digest", "capabilities": CAPABILITIES,
                "digest": capability_digest(CAPABILITIES)})
    out.append({"kind": "transcript", "text": TRANSCRIPT, "sha256": sha256_hex(TRANSCRIPT)})
    for round_number in range(3):
        value, priors = request(round_number)
        text = canonical(value)
        out.append({"kind": "request", "round": round_number, "value": value, "prior_rounds": priors,
                    "canonical": text.decode("utf-8"), "sha256": sha256_hex(text),
                    "expected_evidence_refs": expected_evidence_refs(value["context"], priors),
                    "expected_source_availability": expected_source_availability(value["context"], priors)})
    receipt = input_receipt(1, "ab" * 32)
    for index, attempt in [(0, ATTEMPTS[1]), (0, ATTEMPTS[2]), (1, ATTEMPTS[1])]:
        receipt_for_attempt = dict(receipt, attempt_id=attempt)
        out.append({"kind": "tool_request", "input_receipt": receipt_for_attempt, "model_call_id": "call-1",
                    "index": index, "capability_id": "context.search.v1", "name": "search_allowed_context",
                    "arguments_json": '{"query":"a/b"}',
                    "request_id": tool_request_id(receipt_for_attempt, "call-1", index, "context.search.v1",
                                                  "search_allowed_context", '{"query":"a/b"}')})
    calls = [{"capability_id": "context.search.v1", "name": "search_allowed_context",
              "arguments_json": '{ "query": "a/b",  "limit": 4 }'},
             {"capability_id": "agent.task.v1", "name": "propose_task", "arguments_json": '{"title":"Review"}'}]
    out.append({"kind": "controller_arguments", "input_receipt": receipt, "model_call_id": "call-1",
                "tool_calls": calls,
                "request_ids": [tool_request_id(receipt, "call-1", i, c["capability_id"], c["name"],
                                                c["arguments_json"]) for i, c in enumerate(calls)],
                "compact_first_request_id": tool_request_id(receipt, "call-1", 0, "context.search.v1",
                                                            "search_allowed_context", '{"query":"a/b","limit":4}')})
    completed = response_receipt_digest(identity(2), "cd" * 32, "call-2", "resp-2", "completed", "ef" * 32, None,
                                        ["ref-a", "ref-b"], SOURCES)
    out.append({"kind": "response_receipt", "identity": identity(2), "plan_receipt_digest": "cd" * 32,
                "model_call_id": "call-2", "model_response_id": "resp-2", "status": "completed",
                "canonical_text_sha256": "ef" * 32, "spoken_summary_sha256": None, "evidence_refs": ["ref-a", "ref-b"],
                "source_availability": SOURCES, "digest": completed})
    return out


if __name__ == "__main__":
    json.dump({"fixtures": fixtures()}, sys.stdout, ensure_ascii=True, sort_keys=True)
    sys.stdout.write("\n")
