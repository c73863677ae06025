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
import re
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


def prior_round(round_number, previous, results=2):
    """A finished round that asked for tools: `results` tool results, context searches at even positions (the
    search succeeded) and task proposals the user denied at odd ones."""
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
    tool_results = []
    tool_outputs = []
    for index in range(results):
        if index % 2 == 0:
            tool_results.append({"output_json": canonical(tool_output).decode("utf-8"), "receipt_digest": None,
                                 "request_id": tool_request_id(receipt, model_call_id, index, "context.search.v1",
                                                               "search_allowed_context",
                                                               '{"limit":4,"query":"摘要 a/b"}'),
                                 "status": "ok"})
            tool_outputs.append(tool_output)
        else:
            tool_results.append({"output_json": canonical(denied_output).decode("utf-8"), "receipt_digest": None,
                                 "request_id": tool_request_id(receipt, model_call_id, index, "agent.task.v1",
                                                               "propose_task", '{"title":"x"}'),
                                 "status": "denied"})
            tool_outputs.append(denied_output)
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
        "tool_results": tool_results,
        "tool_outputs": tool_outputs,
    }


def request(round_number, results=2):
    priors = []
    previous = None
    for number in range(round_number):
        prior = prior_round(number, previous, results)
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
        if round_number == 1:
            value["context"]["surface_override"] = "voice"  # one request asks for a surface of its own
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


# --- Event streams ---------------------------------------------------------------------------------------------
#
# Whole rounds as the gateway would stream them: one JSON object per line, every digest computed here. Each stream
# names the request it answers (built by `request` above), its lines, and what the system must make of each line
# ("accepted", or the protocol error code of the decoder or the accumulator) and of the stream's end.

ACCEPTED = "accepted"


def direct_plan(**changes):
    plan = {"outcome": "answer", "next": "direct_response", "requested_surface": "voice", "language": "en",
            "tool_requirement": "none", "expected_tool_call_count": 0, "risk": {"level": "low", "reasons": []},
            "confidence": 0.9, "session_transition": None, "host_control_proposal": None}
    plan.update(changes)
    return plan


def tool_plan(count):
    return direct_plan(next="tool_calls", tool_requirement="required", expected_tool_call_count=count,
                       requested_surface="auto", risk={"level": "medium", "reasons": ["reads notes / mail"]})


def write_plan():
    return direct_plan(outcome="write", next="write_artifact", requested_surface="text")


SEARCH_CALL = {"capability_id": "context.search.v1", "name": "search_allowed_context", "action_class": "read",
               "arguments_json": '{"query":"摘要 a/b", "limit":4}'}
TASK_CALL = {"capability_id": "agent.task.v1", "name": "propose_task", "action_class": "proposal",
             "arguments_json": '{"title":"Review \\"Q3\\""}'}


class Round:
    """The gateway's side of one round: the request's identity and receipt, and the events it writes."""

    def __init__(self, round_number, results=2):
        self.request, self.priors = request(round_number, results)
        self.identity = dict(self.request["identity"])
        context = self.request["context"]
        previous = self.priors[-1]["response_receipt_digest"] if self.priors else None
        self.receipt = input_receipt(round_number, previous)
        self.evidence_refs = expected_evidence_refs(context, self.priors)
        self.sources = expected_source_availability(context, self.priors)
        self.model_call_id = "call.%d:x_y-z" % round_number
        self.sequence = 0
        self.calls = []
        self.plan = None
        self.arguments_json = None

    def fixture(self):
        return {"value": self.request, "prior_rounds": self.priors}

    def event(self, event_type, fields, sequence=None, identity=None):
        value = {"type": event_type, "protocol": 2, "agent_protocol": 2,
                 "sequence": self.sequence if sequence is None else sequence}
        value.update(identity or self.identity)
        value.update(fields)
        self.sequence += 1
        return json.dumps(value, ensure_ascii=False)

    def controller_arguments(self, plan, calls):
        return json.dumps({"decision": {"plan": plan, "tool_calls": [
            {"capability_id": c["capability_id"], "name": c["name"], "arguments_json": c["arguments_json"]}
            for c in calls]}}, ensure_ascii=False)

    def plan_event(self, plan, calls=(), receipt=None, **changes):
        self.plan = plan
        self.calls = list(calls)
        self.arguments_json = self.controller_arguments(plan, self.calls)
        receipt = receipt or self.receipt
        fields = {"model_call_id": self.model_call_id,
                  "transcript_sha256": self.request["authoritative_transcript"]["sha256"],
                  "capability_digest": self.request["context"]["capability_digest"],
                  "input_receipt": receipt,
                  "controller_arguments_sha256": sha256_hex(self.arguments_json),
                  "receipt_digest": plan_receipt_digest(receipt, self.model_call_id, self.arguments_json),
                  "source_availability": self.sources, "plan": plan}
        fields.update(changes)
        return self.event("turn.plan", fields)

    def tool_call_event(self, index, call=None, count=None, **changes):
        call = call or self.calls[index]
        fields = {"model_call_id": self.model_call_id,
                  "request_id": tool_request_id(self.receipt, self.model_call_id, index, call["capability_id"],
                                                call["name"], call["arguments_json"]),
                  "index": index, "count": self.plan["expected_tool_call_count"] if count is None else count,
                  "capability_id": call["capability_id"], "name": call["name"],
                  "arguments": json.loads(call["arguments_json"]), "action_class": call["action_class"]}
        fields.update(changes)
        return self.event("tool.call", fields)

    def delta_event(self, index, text, **changes):
        fields = {"model_call_id": self.model_call_id, "channel": "canonical_text", "index": index, "delta": text}
        fields.update(changes)
        return self.event("response.delta", fields)

    def final_event(self, status, text=None, summary=None, text_sha256=None, summary_sha256=None,
                    arguments_json=None, plan_digest=None, **changes):
        arguments_json = self.arguments_json if arguments_json is None else arguments_json
        if text_sha256 is None and text is not None:
            text_sha256 = sha256_hex(text)
        if summary_sha256 is None and summary is not None:
            summary_sha256 = sha256_hex(summary)
        plan_digest = plan_digest or plan_receipt_digest(self.receipt, self.model_call_id, arguments_json)
        fields = {"model_call_id": self.model_call_id, "model_response_id": "resp_%d.final" % self.identity["round"],
                  "status": status, "canonical_text": text, "canonical_text_sha256": text_sha256,
                  "spoken_summary": summary, "spoken_summary_sha256": summary_sha256,
                  "usage": {"input_tokens": 120, "output_tokens": 30, "total_tokens": 150},
                  "controller_arguments_json": arguments_json, "receipt_digest": plan_digest,
                  "evidence_refs": self.evidence_refs, "source_availability": self.sources}
        fields.update(changes)
        fields["response_receipt_digest"] = changes.get("response_receipt_digest") or response_receipt_digest(
            self.identity, fields["receipt_digest"], fields["model_call_id"], fields["model_response_id"],
            fields["status"], fields["canonical_text_sha256"], fields["spoken_summary_sha256"],
            fields["evidence_refs"], fields["source_availability"])
        return self.event("response.final", fields)

    def error_event(self, code="gateway_overloaded", retryable=True):
        return self.event("agent.error", {"code": code, "retryable": retryable})


LONG_TEXT = "Three things today:\n- the report is due at 17:00\n- 会议改到周四 \"B\" 室\n- bring the \\ slides"
LONG_SUMMARY = "the report is due at 17:00"


def stream(name, rnd, lines, outcomes, finish, deltas=None):
    assert len(lines) == len(outcomes), name
    return {"name": name, "request": rnd.fixture(), "lines": lines, "outcomes": outcomes, "finish": finish,
            "deltas": deltas}


def streams():
    out = []
    A = ACCEPTED

    r = Round(0)
    plan = r.plan_event(direct_plan())
    out.append(stream("direct answer in two deltas", r,
                      [plan, r.delta_event(0, "Hello, "), r.delta_event(1, "wörld / ☃."),
                       r.final_event("completed", "Hello, wörld / ☃.")],
                      [A, A, A, A], "ok", ["Hello, ", "wörld / ☃."]))

    r = Round(0)
    out.append(stream("a final whose text has one character more than the deltas", r,
                      [r.plan_event(direct_plan()), r.delta_event(0, "Hello"), r.final_event("completed", "Hello!")],
                      [A, A, "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a completed final without deltas", r,
                      [r.plan_event(direct_plan()), r.final_event("completed", "Hello")],
                      [A, "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a final whose text hash is another text's", r,
                      [r.plan_event(direct_plan()), r.delta_event(0, "Hello"),
                       r.final_event("completed", "Hello", text_sha256=sha256_hex("Hellp"))],
                      [A, A, "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a final whose summary hash is another text's", r,
                      [r.plan_event(direct_plan()), r.delta_event(0, LONG_TEXT),
                       r.final_event("completed", LONG_TEXT, LONG_SUMMARY, summary_sha256=sha256_hex("x"))],
                      [A, A, "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a summary found verbatim in a structured text", r,
                      [r.plan_event(direct_plan()), r.delta_event(0, LONG_TEXT[:40]), r.delta_event(1, ""),
                       r.delta_event(2, LONG_TEXT[40:]), r.final_event("completed", LONG_TEXT, LONG_SUMMARY)],
                      [A, A, A, A, A], "ok", [LONG_TEXT[:40], "", LONG_TEXT[40:]]))

    r = Round(0)
    out.append(stream("a summary of a short text", r,
                      [r.plan_event(direct_plan()), r.delta_event(0, "Due at 17:00 today."),
                       r.final_event("completed", "Due at 17:00 today.", "Due at 17:00")],
                      [A, A, "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a summary not found in the text", r,
                      [r.plan_event(direct_plan()), r.delta_event(0, LONG_TEXT),
                       r.final_event("completed", LONG_TEXT, "the report is due at 5 pm")],
                      [A, A, "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a summary for a generated write artifact", r,
                      [r.plan_event(direct_plan(outcome="write", next="generated_write_artifact",
                                                requested_surface="text")),
                       r.delta_event(0, LONG_TEXT), r.final_event("completed", LONG_TEXT, LONG_SUMMARY)],
                      [A, A, "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    lines = [r.plan_event(direct_plan()), r.delta_event(0, "Hi"), r.final_event("completed", "Hi")]
    out.append(stream("events after the final", r,
                      lines + [r.delta_event(1, "!"), r.error_event()],
                      [A, A, A, "agent_event_after_terminal", "agent_event_after_terminal"], "ok", ["Hi"]))

    r = Round(0)
    plan = r.plan_event(direct_plan())
    delta = r.delta_event(0, "Hi")
    out.append(stream("a repeated event", r, [plan, plan, delta, delta],
                      [A, "agent_event_identity_or_sequence_mismatch", A,
                       "agent_event_identity_or_sequence_mismatch"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a second plan", r, [r.plan_event(direct_plan()), r.plan_event(direct_plan())],
                      [A, "agent_plan_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    r.arguments_json = r.controller_arguments(direct_plan(), [])
    r.plan = direct_plan()
    r.calls = [SEARCH_CALL]
    out.append(stream("a missing plan", r,
                      [r.delta_event(0, "Hi"), r.tool_call_event(0, count=1), r.final_event("completed", "Hi")],
                      ["agent_response_delta_invalid", "agent_tool_call_invalid", "agent_response_final_invalid"],
                      "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a sequence that starts at 1", r,
                      [r.event("agent.error", {"code": "late", "retryable": False}, sequence=1)],
                      ["agent_event_identity_or_sequence_mismatch"], "agent_stream_incomplete"))

    r = Round(0)
    other = dict(r.identity, attempt_id=ATTEMPTS[1])
    out.append(stream("another attempt and another generation", r,
                      [r.event("agent.error", {"code": "x", "retryable": False}, sequence=0, identity=other),
                       r.event("agent.error", {"code": "x", "retryable": False}, sequence=0,
                               identity=dict(r.identity, generation=8)),
                       r.event("agent.error", {"code": "quota_exceeded", "retryable": False}, sequence=0),
                       r.plan_event(direct_plan())],
                      ["agent_event_identity_or_sequence_mismatch", "agent_event_identity_or_sequence_mismatch",
                       A, "agent_event_after_terminal"], "quota_exceeded"))

    r = Round(0)
    out.append(stream("oversize fields", r,
                      [r.plan_event(direct_plan()), r.delta_event(0, "a" * 2048), r.delta_event(1, "字" * 683),
                       r.delta_event(1, "b" * 2049), r.final_event("completed", "a" * 2048, evidence_refs=["e"] * 257)],
                      [A, A, "agent_response_delta_invalid", "agent_response_delta_invalid",
                       "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    lines = [r.plan_event(direct_plan())] + [r.delta_event(i, "ab") for i in range(254)]
    out.append(stream("256 events", r, lines + [r.final_event("completed", "ab" * 254)],
                      [A] * 256, "ok", ["ab"] * 254))
    r = Round(0)
    lines = [r.plan_event(direct_plan())] + [r.delta_event(i, "ab") for i in range(255)]
    out.append(stream("a 257th event", r, lines + [r.final_event("completed", "ab" * 255)],
                      [A] * 256 + ["agent_event_limit_exceeded"], "agent_stream_incomplete"))

    r = Round(0)
    plan = r.plan_event(tool_plan(2), [SEARCH_CALL, TASK_CALL])
    out.append(stream("two tool calls, then requires_tool", r,
                      [plan, r.tool_call_event(0), r.tool_call_event(1), r.final_event("requires_tool")],
                      [A, A, A, A], "ok", []))

    r = Round(0)
    plan = r.plan_event(tool_plan(2), [SEARCH_CALL, TASK_CALL])
    out.append(stream("calls out of order, of another kind, count or capability", r,
                      [plan, r.tool_call_event(0), r.tool_call_event(0),
                       r.tool_call_event(1, action_class="effect"), r.tool_call_event(1, count=1),
                       r.tool_call_event(1, capability_id="agent.unknown.v1"), r.final_event("requires_tool")],
                      [A, A, "agent_tool_call_invalid", "agent_tool_call_invalid", "agent_tool_call_invalid",
                       "agent_tool_call_invalid", "agent_response_final_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    plan = r.plan_event(tool_plan(2), [SEARCH_CALL])
    out.append(stream("fewer calls than the plan announced", r,
                      [plan, r.tool_call_event(0), r.final_event("requires_tool")],
                      [A, A, "agent_plan_matrix_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    plan = r.plan_event(tool_plan(1), [SEARCH_CALL])
    out.append(stream("a tool round streaming text", r,
                      [plan, r.delta_event(0, "Hi"), r.tool_call_event(0), r.final_event("completed", "Hi")],
                      [A, "agent_response_delta_invalid", A, "agent_response_final_invalid"],
                      "agent_stream_incomplete"))

    r = Round(1, results=3)
    plan = r.plan_event(tool_plan(2), [SEARCH_CALL, TASK_CALL])
    out.append(stream("a budget of one after three prior tool results", r, [plan, r.tool_call_event(0)],
                      [A, "agent_tool_call_invalid"], "agent_stream_incomplete"))

    r = Round(1)
    plan = r.plan_event(tool_plan(1), [SEARCH_CALL])
    out.append(stream("requires_tool in round 1", r, [plan, r.tool_call_event(0), r.final_event("requires_tool")],
                      [A, A, A], "ok", []))

    r = Round(2, results=1)
    plan = r.plan_event(tool_plan(1), [SEARCH_CALL])
    out.append(stream("requires_tool in round 2", r, [plan, r.tool_call_event(0), r.final_event("requires_tool")],
                      [A, A, "agent_tool_loop_limit"], "agent_stream_incomplete"))

    r = Round(2)
    plan = r.plan_event(tool_plan(1), [SEARCH_CALL])
    out.append(stream("no budget after four prior tool results", r, [plan, r.tool_call_event(0)],
                      [A, "agent_tool_call_invalid"], "agent_stream_incomplete"))

    r = Round(0)
    out.append(stream("a plan-only write", r, [r.plan_event(write_plan()), r.final_event("plan_only")],
                      [A, A], "ok", []))

    r = Round(0)
    converse = direct_plan(outcome="converse", session_transition={"action": "continue", "conversation_id": None})
    out.append(stream("a session transition without a conversation", r,
                      [r.plan_event(converse), r.delta_event(0, "Sure."), r.final_event("completed", "Sure.")],
                      [A, A, A], "ok", ["Sure."]))

    r = Round(0)
    converse = direct_plan(outcome="converse", session_transition={"action": "continue",
                                                                   "conversation_id": TURN.upper()})
    out.append(stream("a session transition into another conversation", r, [r.plan_event(converse)],
                      ["agent_plan_invalid"], "agent_stream_incomplete"))

    r = Round(1)
    out.append(stream("a plan that does not chain onto the prior round", r,
                      [r.plan_event(direct_plan(), receipt=input_receipt(1, "ab" * 32)),
                       r.plan_event(direct_plan(), receipt_digest="cd" * 32)],
                      ["agent_plan_invalid", "agent_plan_invalid"], "agent_stream_incomplete"))

    r = Round(1)
    generated = direct_plan(outcome="write", next="generated_write_artifact", requested_surface="text")
    out.append(stream("plans that do not fit the request or its round", r,
                      [r.plan_event(direct_plan(), transcript_sha256=sha256_hex("another transcript")),
                       r.plan_event(direct_plan(), model_call_id="call 1"),
                       r.plan_event(generated)],
                      ["agent_plan_invalid", "agent_plan_invalid", "agent_plan_matrix_invalid"],
                      "agent_stream_incomplete"))

    r = Round(0)
    plan = r.plan_event(direct_plan())
    other_arguments = r.controller_arguments(direct_plan(confidence=0.8), [])
    out.append(stream("a final that re-proves another plan", r,
                      [plan, r.delta_event(0, "Hi"), r.final_event("completed", "Hi", plan_digest="ef" * 32),
                       r.final_event("completed", "Hi", arguments_json=other_arguments),
                       r.final_event("completed", "Hi", response_receipt_digest="01" * 32),
                       r.final_event("completed", "Hi", evidence_refs=list(reversed(r.evidence_refs))),
                       r.final_event("completed", "Hi")],
                      [A, A] + ["agent_response_final_invalid"] * 4 + [A], "ok", ["Hi"]))
    return out


# --- Shadow rounds ---------------------------------------------------------------------------------------------

SPECULATIVE_TEXT = " 明天 9 点的会 / what's on "


class ShadowRound:
    """The gateway's side of one shadow round, answering the shadow request of round 0's context."""

    def __init__(self, attempt=2):
        base, _ = request(0)
        self.context = base["context"]
        self.identity = dict(base["identity"])
        self.attempt = attempt
        self.request = {"type": "agent.shadow.request", "protocol": 2, "shadow_protocol": 2,
                        "identity": self.identity, "deadline_ms": 5000, "speculation_attempt": attempt,
                        "speculative_transcript": {"text": SPECULATIVE_TEXT, "sha256": sha256_hex(SPECULATIVE_TEXT),
                                                   "language": "auto", "authority": "speculative",
                                                   "source": "streaming"},
                        "context": self.context}
        self.sequence = 0

    def fixture(self):
        text = canonical(self.request)
        return {"value": self.request, "canonical": text.decode("utf-8"), "sha256": sha256_hex(text)}

    def event(self, event_type, fields, sequence=None, **binding):
        value = {"type": event_type, "protocol": 2, "shadow_protocol": 2, "input_authority": "speculative",
                 "speculation_attempt": self.attempt,
                 "transcript_sha256": self.request["speculative_transcript"]["sha256"],
                 "privacy_epoch": self.context["privacy_epoch"],
                 "capability_digest": self.context["capability_digest"],
                 "sequence": self.sequence if sequence is None else sequence}
        value.update(self.identity)
        value.update(binding)
        value.update(fields)
        self.sequence += 1
        return json.dumps(value, ensure_ascii=False)

    def plan(self, disposition="low_risk_direct_response", confidence=0.8, language="zh-Hans", **binding):
        return self.event("shadow.plan", {"model_call_id": "shadow.call-1", "disposition": disposition,
                                          "language": language, "confidence": confidence}, **binding)

    def delta(self, index, text, response_id="resp-s1", model_call_id="shadow.call-1", **binding):
        return self.event("shadow.response.delta", {"model_call_id": model_call_id, "response_id": response_id,
                                                    "index": index, "delta": text}, **binding)

    def final(self, text, response_id="resp-s1", usage=None, **binding):
        return self.event("shadow.response.final", {
            "model_call_id": "shadow.call-1", "response_id": response_id, "status": "completed",
            "canonical_text": text, "canonical_text_sha256": sha256_hex(text),
            "usage": usage if usage is not None else {"input_tokens": 40, "output_tokens": 12, "total_tokens": 52}},
            **binding)

    def error(self, code="shadow_timeout", retryable=True, provider_started=False, **binding):
        return self.event("shadow.error", {"code": code, "retryable": retryable, "provider_started": provider_started},
                          **binding)


def shadow_stream(name, rnd, lines, outcomes, finish):
    assert len(lines) == len(outcomes), name
    return {"name": name, "request": rnd.fixture(), "lines": lines, "outcomes": outcomes, "finish": finish}


def shadow_streams():
    A = ACCEPTED
    out = []
    r = ShadowRound()
    out.append(shadow_stream("a low-risk answer", r,
                             [r.plan(), r.delta(0, "明天 9 点"), r.delta(1, "有会 / ok"), r.final("明天 9 点有会 / ok")],
                             [A, A, A, A], {"deltas": ["明天 9 点", "有会 / ok"], "final": "明天 9 点有会 / ok"}))
    r = ShadowRound()
    out.append(shadow_stream("a write candidate, then anything", r,
                             [r.plan("write_candidate", 0.3, "auto"), r.delta(0, "x"), r.error()],
                             [A, "agent_shadow_event_after_terminal", "agent_shadow_event_after_terminal"],
                             {"deltas": [], "final": None}))
    r = ShadowRound()
    out.append(shadow_stream("a deferred plan of low confidence", r, [r.plan("defer_authoritative", 0.1, "AUTO")], [A],
                             {"deltas": [], "final": None}))
    r = ShadowRound()
    out.append(shadow_stream("deltas out of order", r,
                             [r.plan(), r.delta(0, "a"), r.delta(2, "b"), r.delta(1, "b", response_id="resp-s2"),
                              r.delta(1, "b", model_call_id="shadow.call-2"), r.delta(1, "b")],
                             [A, A] + ["agent_shadow_delta_invalid"] * 3 + [A], "agent_shadow_stream_incomplete"))
    r = ShadowRound()
    out.append(shadow_stream("answers of exactly 512 bytes and one byte more", r,
                             [r.plan(), r.delta(0, "字" * 100), r.delta(1, "b" * 212), r.delta(2, "c"),
                              r.final("字" * 100 + "b" * 212)],
                             [A, A, A, "agent_shadow_delta_invalid", A],
                             {"deltas": ["字" * 100, "b" * 212], "final": "字" * 100 + "b" * 212}))
    r = ShadowRound()
    out.append(shadow_stream("a final one byte off, and a final before any delta", r,
                             [r.plan(), r.final("Hi"), r.delta(0, "Hi"), r.final("Hi!"), r.final("Hi", "resp-s9")],
                             [A, "agent_shadow_final_invalid", A, "agent_shadow_final_invalid",
                              "agent_shadow_final_invalid"], "agent_shadow_stream_incomplete"))
    r = ShadowRound()
    out.append(shadow_stream("an error first", r, [r.error("quota_exhausted", False, True), r.plan()],
                             [A, "agent_shadow_event_after_terminal"],
                             {"error": {"code": "quota_exhausted", "retryable": False, "provider_started": True}}))
    r = ShadowRound()
    out.append(shadow_stream("two deltas and no final", r, [r.plan(), r.delta(0, "a"), r.delta(1, "b")],
                             [A, A, A], "agent_shadow_stream_incomplete"))
    r = ShadowRound()
    out.append(shadow_stream("a second plan while answering", r, [r.plan(), r.plan()],
                             [A, "agent_shadow_plan_invalid"], "agent_shadow_stream_incomplete"))
    r = ShadowRound()
    out.append(shadow_stream("events that do not bind to the request", r,
                             [r.plan(sequence=1), r.plan(sequence=0, privacy_epoch=1),
                              r.plan(sequence=0, capability_digest="ab" * 32),
                              r.plan(sequence=0, speculation_attempt=3),
                              r.plan(sequence=0, transcript_sha256=sha256_hex("other")),
                              r.plan(sequence=0, attempt_id=ATTEMPTS[2]), r.plan(sequence=0)],
                             ["agent_shadow_event_identity_or_input_mismatch"] * 6 + [A],
                             "agent_shadow_stream_incomplete"))
    r = ShadowRound()
    lines = [r.plan()] + [r.delta(i, "a") for i in range(254)]
    out.append(shadow_stream("256 events", r, lines + [r.final("a" * 254)], [A] * 256,
                             {"deltas": ["a"] * 254, "final": "a" * 254}))
    r = ShadowRound()
    lines = [r.plan()] + [r.delta(i, "a") for i in range(255)]
    out.append(shadow_stream("a 257th event", r, lines + [r.final("a" * 255)],
                             [A] * 256 + ["agent_shadow_event_binding_invalid"], "agent_shadow_stream_incomplete"))
    r = ShadowRound()
    out.append(shadow_stream("decoding refusals", r,
                             [r.plan(confidence=0.79, sequence=0), r.plan(language="Auto", sequence=0),
                              r.plan(sequence=0),
                              r.delta(0, "", sequence=1), r.delta(0, "x" * 513, sequence=1),
                              r.final("   ", sequence=1),
                              r.final("Hi", usage={"input_tokens": 5, "output_tokens": 9, "total_tokens": 8},
                                      sequence=1),
                              r.error("timeout", sequence=1), r.delta(0, "Hi", sequence=1)],
                             ["agent_shadow_plan_invalid", "agent_shadow_plan_invalid", A,
                              "agent_shadow_delta_invalid", "agent_shadow_delta_invalid", "agent_shadow_final_invalid",
                              "agent_shadow_final_invalid", "agent_shadow_error_invalid", A],
                             "agent_shadow_stream_incomplete"))
    return out


# --- The fake gateway's answers ----------------------------------------------------------------------------------
#
# tools/fake-gateway keeps this process running ("answer SCRIPTS") and hands it each "agent.request" and
# "agent.shadow.request" it receives, one JSON line each; the answer is one JSON line {"lines": [...]}, the events as the gateway writes them. The
# script is chosen by the request's transcript text ("*" for any other), so every digest of the answer chains onto
# the request the system really sent.


class GatewayRound(Round):
    """The gateway's side of a round it received: the receipt chains onto the request's own prior rounds."""

    def __init__(self, value):
        self.request = value
        self.priors = []
        for prior in value["prior_rounds"]:
            self.priors.append(dict(prior, tool_outputs=[json.loads(r["output_json"]) for r in prior["tool_results"]]))
        self.identity = dict(value["identity"])
        context = value["context"]
        self.receipt = {"attempt_id": self.identity["attempt_id"], "capability_digest": context["capability_digest"],
                        "conversation_id": self.identity["conversation_id"],
                        "generation": self.identity["generation"],
                        "previous_receipt_digest": self.priors[-1]["response_receipt_digest"] if self.priors else None,
                        "privacy_epoch": context["privacy_epoch"], "round": self.identity["round"],
                        "transcript_sha256": value["authoritative_transcript"]["sha256"],
                        "turn_id": self.identity["turn_id"]}
        self.evidence_refs = expected_evidence_refs(context, self.priors)
        self.sources = expected_source_availability(context, self.priors)
        self.model_call_id = "call.%d:gateway" % self.identity["round"]
        self.sequence = 0
        self.calls = []
        self.plan = None
        self.arguments_json = None


def gateway_answer(value, script):
    """The event lines of one scripted answer. Kinds: "answer" (plan, the deltas, a completed final with the text
    and the summary), "write" and "host_terminal" (a plan and a plan-only final), "tools" (a plan, its calls and a
    final that requires them), "error" (a plan and "agent.error"). Content faults: "field_off" (the plan's receipt
    digest is another's), "events" (that many events in all, deltas in the middle), "long_line" (a delta line of
    1 MiB + 1 byte), "flood" (that many extra deltas), "plan_key" ("repeated": the plan line names "type" twice;
    "extra": it carries one key more). "search": round 0 asks for one context search of "query",
    and a later round, which carries its result, is an "answer". "task": a plan to act with one production task
    proposal of "draft" for "target" (null when absent) and a final that requires it. "memory": the same with one
    "propose_memory_mutation" call of "arguments". "record": a plan that asks for a
    long recording's "action" ("start" when absent, naming "conversation_id" when given) and a plan-only final;
    "converse" the same for a hands-free conversation. An answer with "conversation": true answers inside a running conversation (outcome "converse",
    continuing it)."""
    r = GatewayRound(value)
    kind = script.get("kind", "answer")
    if kind == "search":
        if r.priors:
            kind = "answer"
        else:
            call = dict(SEARCH_CALL, arguments_json=json.dumps({"query": script.get("query", "notes")},
                                                               ensure_ascii=False))
            return [r.plan_event(tool_plan(1), [call]), r.tool_call_event(0), r.final_event("requires_tool")]
    plan_changes = {"receipt_digest": "00" * 32} if script.get("field_off") else {}
    if kind == "write":
        lines = [r.plan_event(write_plan(), **plan_changes), r.final_event("plan_only")]
    elif kind in ("record", "converse"):
        plan = direct_plan(outcome=kind, next="host_terminal", requested_surface="auto",
                           session_transition={"action": script.get("action", "start"),
                                               "conversation_id": script.get("conversation_id")})
        lines = [r.plan_event(plan, **plan_changes), r.final_event("plan_only")]
    elif kind == "host_terminal":
        plan = direct_plan(outcome="control", next="host_terminal", requested_surface="auto",
                           host_control_proposal={"kind": script.get("control", "volume"), "value": script.get("value")})
        lines = [r.plan_event(plan, **plan_changes), r.final_event("plan_only")]
    elif kind == "tools":
        calls = [SEARCH_CALL, TASK_CALL][:script.get("count", 1)]
        lines = [r.plan_event(tool_plan(len(calls)), calls, **plan_changes)]
        lines += [r.tool_call_event(i) for i in range(len(calls))]
        lines.append(r.final_event("requires_tool"))
    elif kind == "task":
        call = dict(PRODUCTION_CAPABILITIES["task_proposal"],
                    arguments_json=json.dumps({"draft": script.get("draft", ""),
                                               "requested_target": script.get("target")}, ensure_ascii=False))
        del call["description"]
        plan = dict(tool_plan(1), outcome="act", risk={"level": "low", "reasons": []})
        lines = [r.plan_event(plan, [call], **plan_changes), r.tool_call_event(0), r.final_event("requires_tool")]
    elif kind == "memory":
        call = dict(PRODUCTION_CAPABILITIES["memory_write"],
                    arguments_json=json.dumps(script.get("arguments", {}), ensure_ascii=False))
        del call["description"]
        plan = dict(tool_plan(1), outcome="act", risk={"level": "low", "reasons": []})
        lines = [r.plan_event(plan, [call], **plan_changes), r.tool_call_event(0), r.final_event("requires_tool")]
    elif kind == "error":
        lines = [r.plan_event(direct_plan(), **plan_changes), r.error_event(script.get("code", "gateway_overloaded"),
                                                                            script.get("retryable", True))]
    else:
        text = script.get("text", "OK")
        deltas = script.get("deltas") or [text]
        if "events" in script:
            deltas = [text] + ["."] * (script["events"] - 3)
        if script.get("long_line"):
            deltas = ["x" * 1048576] + deltas
        deltas = deltas + ["."] * script.get("flood", 0)
        plan = direct_plan()
        if script.get("conversation"):
            plan = direct_plan(outcome="converse", session_transition={"action": "continue", "conversation_id": None})
        lines = [r.plan_event(plan, **plan_changes)]
        lines += [r.delta_event(i, d) for i, d in enumerate(deltas)]
        lines.append(r.final_event("completed", "".join(deltas), script.get("summary")))
    key_fault = {"repeated": '"type": "turn.plan", ', "extra": '"extra": 1, '}.get(script.get("plan_key"))
    if key_fault:
        lines[0] = "{" + key_fault + lines[0][1:]
    return lines


class GatewayShadowRound(ShadowRound):
    """The gateway's side of a shadow round it received."""

    def __init__(self, value):
        self.request = value
        self.context = value["context"]
        self.identity = dict(value["identity"])
        self.attempt = value["speculation_attempt"]
        self.sequence = 0


def gateway_shadow_answer(value, script):
    """A shadow round's events: its plan ("disposition", "low_risk_direct_response" by default, in "language",
    "zh-Hans" by default), and for a low-risk plan the deltas and the final of "text"."""
    r = GatewayShadowRound(value)
    disposition = script.get("disposition", "low_risk_direct_response")
    lines = [r.plan(disposition, script.get("confidence", 0.9), script.get("language", "zh-Hans"))]
    if disposition == "low_risk_direct_response":
        text = script.get("text", "OK")
        deltas = script.get("deltas") or [text]
        lines += [r.delta(i, d) for i, d in enumerate(deltas)]
        lines.append(r.final("".join(deltas)))
    return lines


def serve_answers(scripts_path):
    with open(scripts_path, encoding="utf-8") as f:
        scripts = json.load(f)
    for line in sys.stdin:
        value = json.loads(line)
        if value["type"] == "agent.shadow.request":
            text = value["speculative_transcript"]["text"]
            script = scripts.get(text, scripts.get("*", {})).get("shadow", {})
            lines = gateway_shadow_answer(value, script)
        else:
            text = value["authoritative_transcript"]["text"]
            lines = gateway_answer(value, scripts.get(text, scripts.get("*", {})))
        sys.stdout.write(json.dumps({"lines": lines}, ensure_ascii=True) + "\n")
        sys.stdout.flush()


def exponent_spelling(line):
    """The JSON line with each integer written as "Ne0" (a Boolean is left alone)."""
    marker = "\u0001int:"

    def mark(value):
        if isinstance(value, bool):
            return value
        if isinstance(value, int):
            return marker + str(value)
        if isinstance(value, dict):
            return {key: mark(item) for key, item in value.items()}
        if isinstance(value, list):
            return [mark(item) for item in value]
        return value

    text = json.dumps(mark(json.loads(line)), ensure_ascii=True)
    return re.sub(r'"\\u0001int:(-?[0-9]+)"', lambda match: match.group(1) + "e0", text)


def write_seeds(directory):
    """The fuzz target's seed corpus: every round-0 stream and every shadow stream as NDJSON bytes ("seeds/"), and
    the two requests they answer ("request.json", "shadow-request.json")."""
    import os
    os.makedirs(os.path.join(directory, "seeds"), exist_ok=True)
    primary = [item for item in streams() if item["request"]["value"]["identity"]["round"] == 0]
    for index, item in enumerate(primary):
        with open(os.path.join(directory, "seeds", "stream-%02d.ndjson" % index), "wb") as f:
            f.write(("\n".join(item["lines"]) + "\n").encode("utf-8"))
    # The first plan alone with every whole number spelt in exponent form ("2e0"): readers that take such a
    # spelling apart from the decoder's own integer rule are a mutation or two away. One of them is written out: an
    # input receipt whose generation is 1e16, which the decoder once let through to the JSON library's reader.
    plan = primary[0]["lines"][0]
    with open(os.path.join(directory, "seeds", "exponents-plan.ndjson"), "wb") as f:
        f.write((exponent_spelling(plan) + "\n").encode("utf-8"))
    receipt_generation = json.loads(plan)
    receipt_generation["input_receipt"]["generation"] = "\u0001big"
    with open(os.path.join(directory, "seeds", "plan-receipt-generation-1e16.ndjson"), "wb") as f:
        text = json.dumps(receipt_generation, ensure_ascii=True).replace('"\\u0001big"', "1e16")
        f.write((text + "\n").encode("utf-8"))
    shadow = shadow_streams()
    for index, item in enumerate(shadow):
        with open(os.path.join(directory, "seeds", "shadow-%02d.ndjson" % index), "wb") as f:
            f.write(("\n".join(item["lines"]) + "\n").encode("utf-8"))
    with open(os.path.join(directory, "request.json"), "w") as f:
        json.dump(primary[0]["request"], f, ensure_ascii=True)
    with open(os.path.join(directory, "shadow-request.json"), "w") as f:
        json.dump(shadow[0]["request"], f, ensure_ascii=True)


# --- The voice turn's tool records -------------------------------------------------------------------------------

MEMORY_DESCRIPTION = " ".join([
    "Propose an explicit remember/forget Memory Card only when the",
    "authoritative user transcript directly asks for it. Use exactly",
    "{intent,content,destination_source_id,namespace,scope,sensitivity,",
    "retention,record_id}. This proposal never writes or deletes data;",
    "for remember, set destination_source_id to null because only the",
    "host may enumerate or select live destinations. For forget, an",
    "exact source and record ID are required from the user's explicit",
    "request. The host asks when multiple destinations are eligible,",
    "revalidates the selected grant, and requires visible Save/Forget",
    "review.",
])
PRODUCTION_CAPABILITIES = {
    "context_search": {"action_class": "read", "capability_id": "context.search.v1",
                       "description": "Search only currently allowed context using exact {query:string} arguments.",
                       "name": "search_allowed_context"},
    "task_proposal": {"action_class": "proposal", "capability_id": "agent.task.proposal.v1",
                      "description": "Propose an editable Agent task using {draft,requested_target}; never dispatch it.",
                      "name": "propose_agent_task"},
    "memory_write": {"action_class": "proposal", "capability_id": "memory.write.v1",
                     "description": MEMORY_DESCRIPTION, "name": "propose_memory_mutation"},
}


def joined_digest(fields):
    return sha256_hex("\x1f".join(fields))


def voice_turn_tools():
    """The production capability lists with their digests, and the four tool-record digests for fixed inputs."""
    lists = []
    for search in (False, True):
        for memory in (False, True):
            names = (["context_search"] if search else []) + ["task_proposal"] + (["memory_write"] if memory else [])
            capabilities = [PRODUCTION_CAPABILITIES[n] for n in names]
            lists.append({"context_search": search, "memory_review": memory, "capabilities": capabilities,
                          "capability_digest": capability_digest(capabilities)})
    offered = lists[-1]
    ident = identity(1)
    epoch = 9007199254740991
    search_call = {"request_id": "tool_" + sha256_hex("search"), "capability_id": "context.search.v1",
                   "name": "search_allowed_context", "action_class": "read",
                   "arguments": {"query": "  notes/\"q3\" \u00fc\n"}}
    task_call = {"request_id": "tool_" + sha256_hex("task"), "capability_id": "agent.task.proposal.v1",
                 "name": "propose_agent_task", "action_class": "proposal",
                 "arguments": {"draft": "  Write the report  ", "requested_target": None}}
    host_secret = "0f8fad5b-d9cb-469f-a165-70867728950e"

    def proposal_digest(call):
        return joined_digest([ident["conversation_id"], ident["turn_id"], str(ident["generation"]),
                              str(ident["round"]), call["request_id"], call["capability_id"], call["name"],
                              call["action_class"], digest(call["arguments"]), str(epoch),
                              offered["capability_digest"]])

    search_digest = proposal_digest(search_call)
    key = "host_" + joined_digest(["roridud.tool.idempotency.v1", host_secret, ident["conversation_id"],
                                   ident["turn_id"], str(ident["generation"]), search_call["request_id"],
                                   search_digest])
    output = context_search_output(1)
    query = search_call["arguments"]["query"].strip()
    receipt = joined_digest(["roridud.context.search.receipt.v1", ident["conversation_id"], ident["turn_id"],
                             str(ident["generation"]), str(ident["round"]), search_call["request_id"], str(epoch),
                             sha256_hex(query), digest(output)])
    task_receipt = joined_digest(["roridud.agent.task.review.v1", ident["conversation_id"], ident["turn_id"],
                                  str(ident["generation"]), str(ident["round"]), task_call["request_id"], str(epoch),
                                  digest(task_call["arguments"])])
    return {"capability_lists": lists, "identity": ident, "privacy_epoch": epoch, "host_secret": host_secret,
            "search_call": search_call, "task_call": task_call, "search_proposal_digest": search_digest,
            "task_proposal_digest": proposal_digest(task_call), "idempotency_key": key, "search_query": query,
            "search_output": output, "search_receipt": receipt, "task_review_receipt": task_receipt}


def write_authority():
    """Target fingerprints and the write authority digests of them: SHA-256 of the canonical JSON (sorted keys,
    "/" unescaped), the same bytes a platform JSON encoder with sorted keys and unescaped slashes writes."""
    fingerprints = [
        {"pid": 4242},
        {"pid": 4242, "role": "AXTextArea"},
        {"pid": 4242, "role": "AXTextArea", "bundleID": "/usr/bin/gedit", "elementHash": -9007199254740993,
         "selectionLocation": 0, "selectionLength": 12, "codeIdentityDigest": "a" * 64,
         "windowIdentityHash": 9223372036854775807, "documentIdentityHash": -1},
        {"pid": -1, "bundleID": "\u7f16\u8f91\u5668 \"q\" \\ \t\u001f\u00e9/x", "role": "AXTextField"},
    ]
    return [{"fingerprint": f, "canonical": canonical(f).decode("utf-8"), "digest": digest(f)} for f in fingerprints]


def host_control():
    """Host-control identifiers: the effect authority's operation identifier ("host-control-" and the first 32
    hexadecimal digits of SHA-256 over kind, value, lower-case turn and generation joined by U+001F) and the
    application's receipt identifier ("control-" and 32 digits over kind, value, turn, generation, privacy epoch,
    resolved value, base and result state generations; an absent value is the empty string); and the response
    identifier of a local voice reply."""
    def first32(fields):
        return hashlib.sha256("\u001f".join(fields).encode("utf-8")).hexdigest()[:32]
    operations = [
        {"kind": "response_mode.set", "value": "silent", "turn": "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "generation": 3},
        {"kind": "speech.stop", "value": None, "turn": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "generation": 4294967295},
        {"kind": "last_response.speak", "value": "male.primary", "turn": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
         "generation": 1},
    ]
    for o in operations:
        o["operation_id"] = "host-control-" + first32([o["kind"], o["value"] or "", o["turn"].lower(),
                                                       str(o["generation"])])
    receipts = [
        {"kind": "response_mode.set", "value": "silent", "turn": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
         "generation": 3, "epoch": 11, "resolved": "silent", "base": 7, "result": 8},
        {"kind": "speech.stop", "value": None, "turn": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "generation": 3,
         "epoch": 11, "resolved": None, "base": None, "result": None},
        {"kind": "response_mode.toggle", "value": None, "turn": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
         "generation": 9, "epoch": 18446744073709551615, "resolved": "fully_silent", "base": 2, "result": 2},
    ]
    for r in receipts:
        def text(v):
            return "" if v is None else str(v)
        r["receipt_id"] = "control-" + first32([r["kind"], text(r["value"]), r["turn"], str(r["generation"]),
                                                str(r["epoch"]), text(r["resolved"]), text(r["base"]),
                                                text(r["result"])])
    # A reply the application composes about voices: "control-" and 32 digits over the lower-case turn, its
    # generation, the voice ("effective" without one) and the trimmed text.
    replies = [
        {"turn": "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "generation": 2, "profile": "male.primary",
         "text": "\u5f53\u524d\u58f0\u97f3\uff1a\u7537\u58f0\uff0c\u5df2\u53ef\u7528\u3002"},
        {"turn": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "generation": 4294967295, "profile": None,
         "text": "\u4f60\u597d\uff0c\u6211\u662f Roridud\u3002"},
        {"turn": "00000000-0000-4000-8000-000000000001", "generation": 1, "profile": "female.original",
         "text": "Voice: original female, available."},
    ]
    for r in replies:
        r["response_id"] = "control-" + first32([r["turn"].lower(), str(r["generation"]),
                                                 r["profile"] or "effective", r["text"].strip()])
    return {"operations": operations, "receipts": receipts, "local_replies": replies}


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "answer":
        serve_answers(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "seeds":
        write_seeds(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "voiceturn":
        json.dump(voice_turn_tools(), sys.stdout, ensure_ascii=True, sort_keys=True)
        sys.stdout.write("\n")
    elif len(sys.argv) == 2 and sys.argv[1] == "write-authority":
        json.dump(write_authority(), sys.stdout, ensure_ascii=True, sort_keys=True)
        sys.stdout.write("\n")
    elif len(sys.argv) == 2 and sys.argv[1] == "host-control":
        json.dump(host_control(), sys.stdout, ensure_ascii=True, sort_keys=True)
        sys.stdout.write("\n")
    elif len(sys.argv) == 2 and sys.argv[1] == "streams":
        json.dump({"streams": streams(), "shadow_streams": shadow_streams()}, sys.stdout, ensure_ascii=True,
                  sort_keys=True)
        sys.stdout.write("\n")
    else:
        json.dump({"fixtures": fixtures()}, sys.stdout, ensure_ascii=True, sort_keys=True)
        sys.stdout.write("\n")
