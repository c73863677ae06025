#!/usr/bin/env python3
"""The outside runner of the QA modes: it prepares a campaign as the mode's manifest describes, starts the
program as its child in a process group of its own with the mode's variables, waits, and checks every output
file it reads. It prints one JSON report on standard output; its exit status is 0 when it could run the
campaign at all (the report says what the program did), 2 on a usage or preparation error.

  qa_runner.py synthetic --program PATH [options]
  qa_runner.py check-synthetic-result --result PATH --manifest PATH
  qa_runner.py text-fixture --fixture PATH --scenario ID:START_MS:END_MS ...   (see text_fixture.py)
  qa_runner.py observer --program PATH [options]
  qa_runner.py check-observer-trace --trace PATH --manifest PATH

The synthetic voice-turn mode: an owner-only directory with the manifest (bound to the program's SHA-256 and
an expiry at most 900 s ahead) and one raw PCM fixture (24 kHz mono s16le); the program claims
"played-samples.csv" and "app-result.json" when it accepts the campaign and writes the result once at its end.
Options that break the campaign on purpose (--patch, --mode-value, --without-mode-variable, --expires-in,
--extra-entry, --raw-manifest) let a test check that every refusal is refused.
"""
import argparse
import datetime
import json
import math
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "qa-oracle"))

import observer_trace  # noqa: E402
import qa_format  # noqa: E402
import text_fixture  # noqa: E402
import semantic_text  # noqa: E402

# Each outcome's expectations as this runner's corpus states them. "write_effect_ambiguous" is what the program's
# write-intent classifier finds in the case's transcript: a question, a task, a session or a host control is no
# plain write and classifies as ambiguous; a case whose transcript says otherwise passes --write-effect-ambiguous.
SYNTHETIC_ACTIONS = {
    "write": {"outcome": "write", "surface": "result_slip", "response_outcome": "artifact", "policy_speech": "none",
              "policy_text": "result_slip", "policy_earcon": "success", "policy_retention": "last_response",
              "session_action": "none", "control_kind": "none", "projection_must_cancel": False},
    "answer": {"outcome": "answer", "surface": "voice", "response_outcome": "answer", "policy_speech": "full",
               "policy_text": "none", "policy_earcon": "none", "policy_retention": "last_response",
               "session_action": "none", "control_kind": "none", "projection_must_cancel": False},
    "act": {"outcome": "act", "surface": "agent_island_review_cancelled", "response_outcome": "tool_event",
            "policy_speech": "none", "policy_text": "result_slip", "policy_earcon": "none",
            "policy_retention": "last_response", "session_action": "none", "control_kind": "none",
            "projection_must_cancel": True},
    "control": {"outcome": "control", "surface": "host_control_receipt", "response_outcome": "control",
                "policy_speech": "none", "policy_text": "none", "policy_earcon": "success",
                "policy_retention": "last_response", "session_action": "none", "control_kind": "response_mode.set",
                "projection_must_cancel": False},
    "converse": {"outcome": "converse", "surface": "session_transition_cancelled", "response_outcome": "tool_event",
                 "policy_speech": "none", "policy_text": "result_slip", "policy_earcon": "none",
                 "policy_retention": "last_response", "session_action": "start", "control_kind": "none",
                 "projection_must_cancel": True},
}
SYNTHETIC_ACTIONS["record"] = dict(SYNTHETIC_ACTIONS["converse"], outcome="record")
WRITE_EFFECT_AMBIGUOUS = {"write": False, "answer": True, "act": True, "control": True, "converse": True,
                          "record": True}

# The synthetic result's keys and the JSON type of each; "digest" is 64 lower-case hex digits.
SYNTHETIC_RESULT_TYPES = {}
for _key in ("schema_version fixture_bytes emitted_bytes emitted_chunks fn_down_edges fn_up_edges "
             "turn_protocol_version protected_atom_count protected_atom_match_count forbidden_atom_count "
             "forbidden_atom_match_count orchestrator_terminal_count send_count text_mutation_count "
             "clipboard_mutation_count provider_dispatch_count memory_write_count screen_capture_count "
             "session_start_count owner_state_mutation_count render_only_receipt_count "
             "semantic_speech_projection_count speech_queue_attempt_count dynamic_provider_request_count "
             "dynamic_provider_settled_count fixed_provider_request_count fixed_provider_settled_count "
             "runtime_initialization_count context_retrieval_count correction_mutation_count "
             "external_voice_queue_count semantic_speech_violation_count").split():
    SYNTHETIC_RESULT_TYPES[_key] = "integer"
for _key in ("response_generation", "policy_mode_generation"):
    SYNTHETIC_RESULT_TYPES[_key] = "unsigned"
for _key in ("kind product_contract_version evidence_tier campaign_id source_boundary expected_outcome "
             "expected_surface expected_negative_case expected_session_action expected_control_kind terminal_stage "
             "asr_admission asr_initial_source transcript_review_selected_source authoritative_transcript "
             "orchestrator_outcome orchestrator_session_action orchestrator_control_kind response_id "
             "response_turn_id response_outcome canonical_text spoken_summary language sensitivity delivery_hint "
             "policy_speech policy_text policy_earcon policy_retention projection_surface render_outcome "
             "failure_code").split():
    SYNTHETIC_RESULT_TYPES[_key] = "string"
for _key in ("content_safe contains_user_data asr_final_observed asr_initial_reference_match "
             "transcript_review_recovered sealed_envelope_observed reply_policy_observed projection_observed "
             "projection_cancelled provider_baseline_observed provider_requests_drained speech_lane_drained "
             "first_non_silent_render_sample no_speech_zero_egress_observed barge_probe_requested "
             "barge_probe_first_sample barge_probe_interrupted production_orchestrator_path_tested "
             "response_envelope_path_tested reply_policy_path_tested render_only_projection_tested "
             "physical_fn_tested physical_acoustics_tested audio_input_tap_tested hardware_resampler_tested "
             "tcc_tested aec_tested passed").split():
    SYNTHETIC_RESULT_TYPES[_key] = "boolean"
for _key in ("app_binary_sha256 release_binding_sha256 corpus_manifest_sha256 campaign_manifest_sha256 "
             "fixture_sha256 fixture_wav_sha256 case_definition_sha256 authoritative_transcript_sha256 "
             "canonical_text_sha256").split():
    SYNTHETIC_RESULT_TYPES[_key] = "digest"
for _key in ("asr_initial_normalized_sha256", "envelope_identity_sha256", "correlation_digest"):
    SYNTHETIC_RESULT_TYPES[_key] = "digest_or_empty"
assert len(SYNTHETIC_RESULT_TYPES) == 107


def tone_pcm(seconds):
    """A 440 Hz tone, 24 kHz mono signed 16-bit little-endian: the capture format."""
    samples = int(24000 * seconds)
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 24000))) for i in range(samples))


def wav_of(pcm):
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 24000,
                                                                                      48000, 2, 16)
    return header + b"data" + struct.pack("<I", len(pcm)) + pcm


def merge(document, patch):
    """A JSON merge patch: objects merge, null removes a key, anything else replaces."""
    for key, value in patch.items():
        if value is None:
            document.pop(key, None)
        elif isinstance(value, dict) and isinstance(document.get(key), dict):
            merge(document[key], value)
        else:
            document[key] = value
    return document


def synthetic_manifest(arguments, program_digest, fixture_name, pcm):
    reference = arguments.reference_text
    case = {"case_id": arguments.case_id, "reference_text": reference, "outcome": arguments.outcome,
            "expected_atoms": arguments.expected_atom, "forbidden_atoms": arguments.forbidden_atom}
    action = dict(SYNTHETIC_ACTIONS[arguments.outcome])
    action.update({"schema": "roridud.voice-turn.synthetic-action.v1.2",
                   "policy_mode_generation": 1, "transcript_confidence": arguments.transcript_confidence,
                   "write_effect_ambiguous": WRITE_EFFECT_AMBIGUOUS[arguments.outcome]
                   if arguments.write_effect_ambiguous is None else arguments.write_effect_ambiguous == "true",
                   "negative_case": arguments.negative_case})
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=arguments.expires_in)
    manifest = {
        "schema_version": 2,
        "kind": "roridud.qa.synthetic-voice-turn.v1.2",
        "product_contract_version": "1.2",
        "campaign_id": "qa-%s-%s" % (os.urandom(4).hex(), os.urandom(16).hex()[:27]),
        "expires_at": qa_format.internet_date_time(expires),
        "app_binary_sha256": program_digest,
        "release_binding_sha256": qa_format.digest_hex(qa_format.compact_sorted({"app_binary_sha256": program_digest})),
        "corpus_manifest_sha256": qa_format.digest_hex(qa_format.compact_sorted({"cases": [arguments.case_id]})),
        "action_schema": action,
        "start_delay_seconds": 1.0,
        "chunk_milliseconds": 20,
        "real_time_factor": 1.0,
        "barge_probe": False,
        "isolated_fixed_speech_cache": True,
        "fixture": {
            "case_id": arguments.case_id,
            "file": fixture_name,
            "sha256": qa_format.digest_hex(pcm),
            "wav_sha256": qa_format.digest_hex(wav_of(pcm)),
            "bytes": len(pcm),
            "reference_text_sha256": qa_format.digest_hex(reference),
            "reference_normalized_sha256": semantic_text.reference_digest(reference),
            "case_definition_sha256": qa_format.digest_hex(qa_format.compact_sorted(case)),
            "expected_atoms": arguments.expected_atom,
            "forbidden_atoms": arguments.forbidden_atom,
        },
        "result_file": "app-result.json",
    }
    if arguments.patch:
        merge(manifest, json.loads(arguments.patch))
    return manifest


def run_child(command, environment, timeout, argv0=None):
    """The program as a child in a process group of its own, ended with its group when it overstays; `argv0` is the
    first argument it is given instead of its path."""
    arguments = [argv0] + command[1:] if argv0 is not None else command
    child = subprocess.Popen(arguments, executable=command[0], env=environment, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=os.setpgrp)
    try:
        _, error = child.communicate(timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGTERM)
        try:
            _, error = child.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            _, error = child.communicate()
        timed_out = True
    return child.returncode, timed_out, error.decode("utf-8", "replace")


# The words each member of the synthetic result may hold ("" or "none" where the Part says a value may be missing).
SYNTHETIC_RESULT_WORDS = {
    "expected_outcome": {"write", "answer", "act", "converse", "record", "control"},
    "expected_surface": {"result_slip", "voice", "agent_island_review_cancelled", "session_transition_cancelled",
                         "host_control_receipt"},
    "expected_negative_case": {"none", "ambiguous", "low_confidence"},
    "terminal_stage": {"projection_complete", "response_delivery", "orchestrator_terminal", "authoritative_transcript",
                       "asr_final", "input_boundary", "setup"},
    "asr_admission": {"clean_admitted", "dictation_conflict_challenger_adopted", "review_required",
                      "review_only_result_slip", "invalid_contract", "none"},
    "asr_initial_source": {"streaming", "challenger", "none"},
    "transcript_review_selected_source": {"streaming", "challenger", "none"},
    "orchestrator_outcome": {"write", "answer", "act", "converse", "record", "control", "failed", "cancelled", ""},
    "orchestrator_session_action": {"start", "continue", "end", "none"},
    "response_outcome": {"answer", "artifact", "control", "tool_event", "error", ""},
    "sensitivity": {"public", "personal", "secret", ""},
    "delivery_hint": {"auto", "voice", "text", "both", ""},
    "policy_speech": {"none", "summary", "full", ""},
    "policy_text": {"insert", "none", "result_slip", "explicit_clipboard", ""},
    "policy_earcon": {"none", "success", "working", "attention", "error", ""},
    "policy_retention": {"ephemeral", "last_response", "durable_receipt", ""},
    "projection_surface": {"result_slip", "voice", "agent_island_review_cancelled", "session_transition_cancelled",
                           "host_control_receipt", ""},
    "render_outcome": {"spoken", "deferred", "delivery_uncertain", "dropped", "failed", "none"},
}
# What the synthetic mode never exercises, and the barge probe this contract version cannot ask for.
SYNTHETIC_RESULT_ALWAYS_FALSE = ("physical_fn_tested physical_acoustics_tested audio_input_tap_tested "
                                 "hardware_resampler_tested tcc_tested aec_tested barge_probe_requested "
                                 "barge_probe_first_sample barge_probe_interrupted").split()
SYNTHETIC_RESULT_MAXIMUM_BYTES = 65536


def objects_without_duplicate_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key appears twice")
    return dict(pairs)


def synthetic_result_faults(data, manifest, manifest_bytes):
    """The faults of a synthetic result's bytes against the manifest it answers: the key set and each value's
    type, its words, the digests this runner can recompute, and the members that follow from others."""
    faults = []
    if len(data) > SYNTHETIC_RESULT_MAXIMUM_BYTES:
        faults.append("the result is longer than %d bytes" % SYNTHETIC_RESULT_MAXIMUM_BYTES)
    if b"/" in data.replace(b"\\/", b""):
        faults.append("a slash is written unescaped")
    try:
        result = json.loads(data.decode("utf-8"), object_pairs_hook=objects_without_duplicate_keys,
                            parse_constant=lambda name: float("nan"))
    except ValueError:
        return faults + ["not JSON"], None
    faults += qa_format.check_key_types(result, SYNTHETIC_RESULT_TYPES)
    if faults:
        return faults, result
    action, fixture = manifest["action_schema"], manifest["fixture"]
    expected = {
        "schema_version": 2, "kind": "roridud.qa.synthetic-voice-turn-result.v1.2", "product_contract_version": "1.2",
        "evidence_tier": "signed_synthetic_after_input_boundary", "turn_protocol_version": 2,
        "source_boundary": "VoiceEngine.onChunk",
        "campaign_id": manifest["campaign_id"], "app_binary_sha256": manifest["app_binary_sha256"],
        "release_binding_sha256": manifest["release_binding_sha256"],
        "corpus_manifest_sha256": manifest["corpus_manifest_sha256"],
        "campaign_manifest_sha256": qa_format.digest_hex(manifest_bytes),
        "fixture_sha256": fixture["sha256"], "fixture_wav_sha256": fixture["wav_sha256"],
        "case_definition_sha256": fixture["case_definition_sha256"],
        "fixture_bytes": fixture["bytes"], "content_safe": True, "contains_user_data": False,
        "expected_outcome": action["outcome"], "expected_surface": action["surface"],
        "expected_negative_case": action["negative_case"], "expected_session_action": action["session_action"],
        "expected_control_kind": action["control_kind"],
        "protected_atom_count": len(fixture["expected_atoms"]), "forbidden_atom_count": len(fixture["forbidden_atoms"]),
        "authoritative_transcript_sha256": qa_format.digest_hex(result["authoritative_transcript"]),
        "canonical_text_sha256": qa_format.digest_hex(result["canonical_text"]),
        "production_orchestrator_path_tested": result["orchestrator_terminal_count"] == 1,
        "response_envelope_path_tested": result["sealed_envelope_observed"],
        "reply_policy_path_tested": result["reply_policy_observed"],
        "render_only_projection_tested": result["projection_observed"] and result["render_only_receipt_count"] == 1,
    }
    expected.update({key: False for key in SYNTHETIC_RESULT_ALWAYS_FALSE})
    if not result["asr_final_observed"]:
        expected.update({"asr_admission": "none", "asr_initial_source": "none", "asr_initial_normalized_sha256": "",
                         "asr_initial_reference_match": False})
    elif result["asr_initial_reference_match"]:
        expected["asr_initial_normalized_sha256"] = fixture["reference_normalized_sha256"]
    if result["transcript_review_selected_source"] == "none":
        expected["transcript_review_recovered"] = False
    if result["sealed_envelope_observed"]:
        expected["correlation_digest"] = qa_format.digest_hex("response_" + result["response_id"])
        expected["envelope_identity_sha256"] = qa_format.identity_digest(
            qa_format.LABELS["response_envelope_identity"], result["response_id"], result["response_turn_id"],
            str(result["response_generation"]), qa_format.digest_hex(result["canonical_text"]),
            qa_format.digest_hex(result["spoken_summary"]), result["language"], result["sensitivity"],
            result["response_outcome"], result["delivery_hint"])
    else:
        expected.update({key: "" for key in ("response_id", "response_turn_id", "response_outcome", "canonical_text",
                                             "spoken_summary", "language", "sensitivity", "delivery_hint",
                                             "envelope_identity_sha256", "correlation_digest")})
        expected["response_generation"] = 0
    if not result["reply_policy_observed"]:
        expected.update({"policy_speech": "", "policy_text": "", "policy_earcon": "", "policy_retention": "",
                         "policy_mode_generation": 0})
    if not result["projection_observed"]:
        expected.update({"projection_surface": "", "projection_cancelled": False, "send_count": 0,
                         "render_only_receipt_count": 0})
    for key, value in expected.items():
        if result[key] != value:
            faults.append("%s is %r, not %r" % (key, result[key], value))
    for key, words in SYNTHETIC_RESULT_WORDS.items():
        if result[key] not in words:
            faults.append("%s holds the unknown word %r" % (key, result[key]))
    for key, kind in SYNTHETIC_RESULT_TYPES.items():
        if kind == "integer" and result[key] < 0:
            faults.append("%s is negative" % key)
    if result["passed"] != (result["failure_code"] == ""):
        faults.append("passed and failure_code disagree")
    if result["failure_code"] and not qa_format.matches_whole(r"[a-z][a-z0-9_]*", result["failure_code"]):
        faults.append("failure_code is not snake_case")
    return faults, result


def check_synthetic_result(path, manifest, manifest_bytes):
    with open(path, "rb") as handle:
        return synthetic_result_faults(handle.read(), manifest, manifest_bytes)


SAMPLES_HEADER = b"kind,correlation_id,eos_ns,event_ns,first_sample_ns,barge_ns,muted_ns,semantic,truthful\n"
# Per kind, which of the five time columns (eos, event, first sample, barge, muted) hold a number; the others
# are empty. A barge-in row's two flags are always "true", an event row's "truthful" too.
SAMPLE_TIMES = {"first_talk": (True, False, True, False, False), "event": (False, True, True, False, False),
                "barge_in": (False, False, False, True, True)}


def correlation_identifier(text):
    """1 to 128 UTF-8 bytes of letters, marks and digits, ".", "_", ":" and "-"."""
    return 1 <= len(text.encode("utf-8")) <= 128 and all(
        unicodedata.category(c)[0] in "LMN" or c in "._:-" for c in text)


def check_samples(path):
    """The faults of a samples file: its exact header first, then rows of nine fields, content-free."""
    with open(path, "rb") as handle:
        data = handle.read()
    if not data:
        return [], 0
    if not data.startswith(SAMPLES_HEADER):
        return ["the samples file does not open with its header"], 0
    faults, rows = [], 0
    body = data[len(SAMPLES_HEADER):]
    if not body:
        return [], 0
    if not body.endswith(b"\n"):
        faults.append("the last row has no line feed")
    for line in body[:-1].split(b"\n") if body.endswith(b"\n") else body.split(b"\n"):
        rows += 1
        fields = line.decode("utf-8", "replace").split(",")
        if len(fields) != 9 or fields[0] not in SAMPLE_TIMES:
            faults.append("row %d is not a sample row" % rows)
            continue
        if not correlation_identifier(fields[1]):
            faults.append("row %d has an unfit correlation identifier" % rows)
        for present, value in zip(SAMPLE_TIMES[fields[0]], fields[2:7]):
            if (present and not qa_format.matches_whole(r"(0|[1-9][0-9]*)", value)) or (not present and value):
                faults.append("row %d has an unfit time column" % rows)
                break
        flags = fields[7:9]
        if any(flag not in ("true", "false") for flag in flags) or \
                (fields[0] == "barge_in" and flags != ["true", "true"]) or (fields[0] == "event" and flags[1] != "true"):
            faults.append("row %d has unfit flags" % rows)
    return faults, rows


def synthetic(arguments):
    program = os.path.realpath(arguments.program)
    program_digest = arguments.binary_digest or qa_format.file_digest(program)
    pcm = open(arguments.fixture_pcm, "rb").read() if arguments.fixture_pcm else tone_pcm(arguments.fixture_seconds)

    def attempt():
        directory = qa_format.make_campaign_directory(arguments.work_dir, "synthetic-qa-")
        fixture_name = "fixture.pcm"
        manifest = synthetic_manifest(arguments, program_digest, fixture_name, pcm)
        manifest_bytes = (arguments.raw_manifest.encode("utf-8") if arguments.raw_manifest is not None
                          else qa_format.compact_sorted(manifest).encode("utf-8"))
        manifest_path = os.path.join(directory, arguments.manifest_name)
        qa_format.write_owner_only(manifest_path, manifest_bytes)
        qa_format.write_owner_only(os.path.join(directory, fixture_name), pcm)
        for extra in arguments.extra_entry:
            qa_format.write_owner_only(os.path.join(directory, extra), b"")
        environment = {} if arguments.clean_env else dict(os.environ)
        for assignment in arguments.env:
            name, _, value = assignment.partition("=")
            environment[name] = value
        environment.pop("RORIDUD_SYNTHETIC_QA", None)
        if arguments.mode_value is not None:
            environment["RORIDUD_SYNTHETIC_QA"] = arguments.mode_value
        environment["RORIDUD_SYNTHETIC_QA_MANIFEST"] = manifest_path
        before = sorted(os.listdir(directory))
        # Once the program has claimed its outputs, the result's name holds the empty owner-only claim that the
        # program keeps until its finish; the runner then widens that claim's mode, and the program's one write
        # must be refused and leave the claim as it is. The claim is known to be the one widened by its identity:
        # a verdict written first replaces it with another file.
        taken = {"outcome": "not tried"}
        if arguments.take_result_name:
            result_path = os.path.join(directory, "app-result.json")

            ended = threading.Event()

            def spoil():
                while not os.path.lexists(result_path) and not ended.wait(0.01):
                    pass
                try:
                    claim = os.lstat(result_path)
                except FileNotFoundError:
                    taken["outcome"] = "never claimed"
                    return
                if not stat.S_ISREG(claim.st_mode) or claim.st_size != 0 or stat.S_IMODE(claim.st_mode) != 0o600:
                    taken["outcome"] = "the program wrote first"
                    return
                os.chmod(result_path, 0o644)
                taken["outcome"] = "taken"
                taken["identity"] = (claim.st_dev, claim.st_ino)

            spoiler = threading.Thread(target=spoil, daemon=True)
            spoiler.start()
        status, timed_out, error = run_child([arguments.program], environment, arguments.timeout, arguments.argv0)
        if arguments.take_result_name:
            ended.set()
            spoiler.join()
            if taken["outcome"] == "taken":
                try:
                    now = os.lstat(result_path)
                    if (now.st_dev, now.st_ino) != taken["identity"]:
                        taken["outcome"] = "the program wrote first"
                except FileNotFoundError:
                    taken["outcome"] = "the claim was removed"
        return directory, manifest, manifest_bytes, before, status, timed_out, error, taken["outcome"]

    # The program may write its verdict before this process is scheduled to widen the claim (a campaign without a
    # gateway ends at once): such a run proves nothing, and a fresh campaign is tried, so that the outcome never
    # depends on how fast either side runs.
    for tries in range(1, 31):
        directory, manifest, manifest_bytes, before, status, timed_out, error, taken = attempt()
        if not arguments.take_result_name or taken != "the program wrote first":
            break
        shutil.rmtree(directory, ignore_errors=True)
    entries = sorted(os.listdir(directory))
    outputs = {}
    report = {"mode": "synthetic", "campaign_directory": directory, "manifest": manifest, "exit_status": status,
              "timed_out": timed_out, "stderr": error, "entries_before": before, "entries": entries,
              "outputs": outputs, "result_faults": [], "result": None, "result_name_taken": taken, "tries": tries}
    for name in ("played-samples.csv", "app-result.json"):
        path = os.path.join(directory, name)
        if os.path.lexists(path):
            outputs[name] = qa_format.owner_only_file_facts(path)
    report["samples_faults"], report["sample_rows"] = [], 0
    samples = outputs.get("played-samples.csv")
    if samples:
        if samples["regular"] and samples["mode"] == "0600" and samples["owner_is_runner"] and samples["links"] == 1:
            report["samples_faults"], report["sample_rows"] = check_samples(
                os.path.join(directory, "played-samples.csv"))
        else:
            report["samples_faults"] = ["the samples file is not an owner-only file"]
    facts = outputs.get("app-result.json")
    if facts and facts["size"] > 0:
        if facts["regular"] and facts["mode"] == "0600" and facts["owner_is_runner"] and facts["links"] == 1:
            report["result_faults"], report["result"] = check_synthetic_result(
                os.path.join(directory, "app-result.json"), manifest, manifest_bytes)
        else:
            report["result_faults"] = ["the result is not an owner-only file"]
    print(json.dumps(report, ensure_ascii=False, sort_keys=True))
    return 0


def check_result(arguments):
    with open(arguments.manifest, "rb") as handle:
        manifest_bytes = handle.read()
    faults, _ = check_synthetic_result(arguments.result, json.loads(manifest_bytes), manifest_bytes)
    print(json.dumps({"result_faults": faults}, ensure_ascii=False, sort_keys=True))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    check = modes.add_parser("check-synthetic-result", help="check a synthetic result file against its manifest")
    check.add_argument("--result", required=True)
    check.add_argument("--manifest", required=True)
    text_fixture.add_arguments(modes)
    mode = modes.add_parser("synthetic")
    mode.add_argument("--program", required=True)
    mode.add_argument("--work-dir", default=None, help="where the campaign directory is made")
    mode.add_argument("--fixture-pcm", help="raw 24 kHz mono s16le PCM; a tone otherwise")
    mode.add_argument("--fixture-seconds", type=float, default=1.0)
    mode.add_argument("--reference-text", default="what is the weather today")
    mode.add_argument("--case-id", default="weather-question")
    mode.add_argument("--outcome", choices=sorted(SYNTHETIC_ACTIONS), default="answer")
    mode.add_argument("--write-effect-ambiguous", choices=("true", "false"),
                      help="the classification the case expects, instead of its outcome's")
    mode.add_argument("--negative-case", choices=("none", "ambiguous", "low_confidence"), default="none")
    mode.add_argument("--transcript-confidence", type=float, default=0.95)
    mode.add_argument("--expected-atom", action="append", default=[])
    mode.add_argument("--forbidden-atom", action="append", default=[])
    mode.add_argument("--expires-in", type=float, default=600)
    mode.add_argument("--binary-digest", help="bind the manifest to this digest instead of the program's")
    mode.add_argument("--patch", help="a JSON merge patch applied to the manifest")
    mode.add_argument("--raw-manifest", help="the manifest's exact text instead")
    mode.add_argument("--manifest-name", default="manifest.json")
    mode.add_argument("--mode-value", default="1")
    mode.add_argument("--without-mode-variable", dest="mode_value", action="store_const", const=None,
                      help="set only the manifest variable")
    mode.add_argument("--extra-entry", action="append", default=[], help="an empty file left beside the manifest")
    mode.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program")
    mode.add_argument("--argv0", help="the first argument the program is started with, instead of its path")
    mode.add_argument("--take-result-name", action="store_true",
                      help="widen the mode of the empty result claim once the program has made it")
    mode.add_argument("--clean-env", action="store_true",
                      help="give the program only the --env variables, none of the runner's own")
    mode.add_argument("--timeout", type=float, default=120)
    observer = modes.add_parser("observer", help="the signed observer launch: its trace, checked from the genesis")
    observer.add_argument("--program", required=True)
    observer.add_argument("--work-dir", default=None)
    observer.add_argument("--scenarios", help="the manifest's scenarios as JSON; the anchor and one window otherwise")
    observer.add_argument("--expires-in", type=float, default=600)
    observer.add_argument("--binary-digest")
    observer.add_argument("--patch", help="a JSON merge patch applied to the manifest")
    observer.add_argument("--mode-value", default="1")
    observer.add_argument("--env", action="append", default=[])
    observer.add_argument("--clean-env", action="store_true", help="the program gets only the --env variables")
    observer.add_argument("--wait-lines", type=int, default=1, help="trace lines to wait for before the run time")
    observer.add_argument("--run-seconds", type=float, default=0)
    observer.add_argument("--timeout", type=float, default=120)
    observer.add_argument("--driver-journey", help="the driver mode, with a fixture for this spoken journey")
    observer.add_argument("--hard-deadline-ms", type=int, default=900000)
    observer.add_argument("--fixture-patch", help="a JSON merge patch applied to the driver fixture")
    observer.add_argument("--capture-audio", choices=("silence", "tone"), default="silence",
                          help="each driver capture: silence, or a tone and then silence")
    observer.add_argument("--capture-seconds", type=float, default=2.0, help="the length of each driver capture")
    observer.add_argument("--text-journey", action="append", default=[],
                          help="ID:START_MS:END_MS, a text journey with its binding, stand-in and fixture")
    observer.add_argument("--text-fixture", help="the text fixture application's executable")
    observer.add_argument("--report-stderr", action="store_true",
                          help="also print the report as one line \"report {JSON}\" on standard error")
    check_trace = modes.add_parser("check-observer-trace", help="check an observer trace against its manifest")
    check_trace.add_argument("--trace", required=True)
    check_trace.add_argument("--manifest", required=True)
    arguments = parser.parse_args()
    try:
        if arguments.mode == "text-fixture":
            return text_fixture.text_fixture(arguments)
        if arguments.mode == "observer":
            report = observer_trace.run_observer(arguments, observer_trace.run_until_told, merge)
            print(json.dumps(report, ensure_ascii=False, sort_keys=True))
            if arguments.report_stderr:
                print("report " + json.dumps(report, ensure_ascii=True, sort_keys=True), file=sys.stderr, flush=True)
            return 0
        if arguments.mode == "check-observer-trace":
            with open(arguments.manifest, "rb") as handle:
                faults, _ = observer_trace.check_trace(arguments.trace, json.loads(handle.read()))
            print(json.dumps({"trace_faults": faults}, ensure_ascii=False, sort_keys=True))
            return 0
        return check_result(arguments) if arguments.mode == "check-synthetic-result" else synthetic(arguments)
    except OSError as error:
        print("qa_runner: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
