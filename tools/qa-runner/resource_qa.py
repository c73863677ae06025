#!/usr/bin/env python3
"""The outside runner of the bounded-session resource QA mode, written from the mode's formats alone.

  resource_qa.py run --program PATH [--tier diagnostic|signed] [--duration S --conversation S --checkpoint S]
  resource_qa.py check --manifest PATH --receipts PATH [--result PATH]

run: makes the owner-only campaign directory (0700) holding only the manifest (0600, bound to the program's SHA-256
and an expiry at most 3000 s ahead, with a fresh nonce), starts the program as its child in a process group of its
own with the mode's two variables, and while it runs reads every status receipt the program writes ("status.json",
replaced atomically once per second of audio), checking each as it comes: its key set and types, its digest
recomputed over its unsigned form, the chain from the genesis digest (recomputed from the manifest here, with the
source receipt's digest), the growing sequence, and the identities it repeats. Every --sample-seconds it reads the
program's processor time and resident memory from /proc. Once "result.json" holds the result it checks it (its
digest of the final receipt, the source digest, the constant scope flags) and times how long the program lives
after it. It prints one JSON report; exit status 0 when the campaign could be run at all, 2 on a usage error.

check: the same checks over a manifest, a file of receipts (one JSON document a line, in the order written) and
optionally the result: what a test uses to show that a changed, dropped or reordered receipt is refused.
"""
import argparse
import datetime
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qa_format  # noqa: E402

MODE_VARIABLE = "RORIDUD_BOUNDED_SESSION_RESOURCE_QA"
MANIFEST_VARIABLE = "RORIDUD_BOUNDED_SESSION_RESOURCE_QA_MANIFEST"
SIGNED_TIER = "signed_synthetic_bounded_sessions"
DIAGNOSTIC_TIER = "diagnostic_signed_synthetic_bounded_sessions"
SOURCE_BOUNDARY = "CapturePCMIngressQueue.enqueue"
MAXIMUM_BYTES = 32768

RECEIPT_TYPES = {key: "integer" for key in (
    "schema_version sequence chunk_milliseconds real_time_factor audio_frame_count audio_duration_milliseconds "
    "queue_events queue_bytes queue_observed_high_water transient_pcm_containers transient_pcm_bytes "
    "conversation_session_count conversation_duration_milliseconds standard_turn_started standard_turn_committed "
    "standard_turn_completed recording_session_count recording_checkpoint_count durable_ciphertext_count "
    "durable_ciphertext_bytes unintended_effect_count duplicate_effect_count authority_split_count "
    "legacy_protocol_event_count playback_input_count process_id").split()}
RECEIPT_TYPES.update({"authority_generation": "unsigned"})
RECEIPT_TYPES.update({key: "boolean" for key in "content_free ready completed privacy_pill_microphone_on".split()})
RECEIPT_TYPES.update({key: "string" for key in
                      "campaign_id phase session_kind privacy_pill_status source source_boundary failure_code".split()})
RECEIPT_TYPES.update({key: "digest" for key in
                      "app_binary_sha256 manifest_sha256 previous_receipt_sha256 receipt_sha256".split()})
assert len(RECEIPT_TYPES) == 42

RESULT_TYPES = {key: "integer" for key in (
    "schema_version chunk_milliseconds real_time_factor duration_milliseconds audio_frame_count "
    "audio_duration_milliseconds conversation_session_count conversation_duration_milliseconds "
    "standard_turn_started standard_turn_committed standard_turn_completed recording_session_count "
    "recording_checkpoint_count durable_ciphertext_count durable_ciphertext_bytes final_transient_pcm_containers "
    "final_transient_pcm_bytes final_queue_events final_queue_bytes queue_observed_high_water "
    "unintended_effect_count duplicate_effect_count authority_split_count legacy_protocol_event_count "
    "playback_input_count").split()}
RESULT_CONSTANTS = {
    "content_free": True, "production_bounded_session_runtime_tested": True,
    "production_pcm_ingress_queue_tested": True, "production_local_vad_tested": True,
    "production_encrypted_segment_store_tested": True, "physical_microphone_tested": False,
    "physical_capture_binding_tested": False, "physical_acoustics_tested": False, "aec_tested": False,
    "external_wall_clock_required": True, "external_cpu_rss_required": True,
    "schema_version": 2, "source": "signed_synthetic", "source_boundary": SOURCE_BOUNDARY,
    "chunk_milliseconds": 20, "real_time_factor": 1,
}
RESULT_TYPES.update({key: "boolean" for key, value in RESULT_CONSTANTS.items() if isinstance(value, bool)})
RESULT_TYPES.update({"conversation_hard_limit_observed": "boolean", "recording_archive_sealed": "boolean"})
RESULT_TYPES.update({key: "string" for key in "campaign_id source source_boundary failure_code".split()})
RESULT_TYPES.update({key: "digest" for key in
                     "app_binary_sha256 manifest_sha256 source_boundary_sha256 final_receipt_sha256".split()})
assert len(RESULT_TYPES) == 46

PHASES = {"idle", "conversation", "between_sessions", "recording", "finished"}
SESSION_KINDS = {"none", "conversation", "recording"}
PILL_STATUSES = {"hidden", "preparing", "listening", "thinking", "recording", "checkpointing", "paused", "ending"}


def source_boundary_digest(manifest, manifest_sha256):
    return qa_format.identity_digest(
        qa_format.LABELS["resource_source_boundary"], manifest["campaign_id"], manifest["app_binary_sha256"],
        manifest_sha256, manifest["source_nonce_sha256"], "24000", "1", "pcm_s16le", "20", "1", SOURCE_BOUNDARY)


def genesis_digest(manifest, manifest_sha256):
    return qa_format.identity_digest(qa_format.LABELS["resource_receipt_genesis"], manifest_sha256,
                                     manifest["source_nonce_sha256"], source_boundary_digest(manifest, manifest_sha256))


def make_manifest(arguments, program_digest):
    tiers = {"signed": (SIGNED_TIER, 1805, 900, 300), "diagnostic": (DIAGNOSTIC_TIER, arguments.duration,
                                                                      arguments.conversation, arguments.checkpoint)}
    tier, duration, conversation, checkpoint = tiers[arguments.tier]
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=arguments.expires_in)
    manifest = {
        "schema_version": 2,
        "campaign_id": "g11-%s-%s" % (os.urandom(4).hex(), os.urandom(16).hex()[:30]),
        "expires_at": qa_format.internet_date_time(expires),
        "app_binary_sha256": program_digest,
        "source_nonce_sha256": qa_format.digest_hex(os.urandom(32)),
        "evidence_tier": tier,
        "workload": "bounded_session_control_and_pcm_v1",
        "duration_seconds": duration,
        "chunk_milliseconds": 20,
        "real_time_factor": 1,
        "conversation_seconds": conversation,
        "recording_checkpoint_seconds": checkpoint,
        "expected_recording_checkpoints": (duration - conversation) // checkpoint,
        "status_file": "status.json",
        "result_file": "result.json",
    }
    if arguments.patch:
        manifest.update(json.loads(arguments.patch))
    return manifest


def objects_without_duplicate_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key appears twice")
    return dict(pairs)


def parse_document(data):
    """The document of these bytes, or the fault that keeps it from being read at all."""
    if len(data) > MAXIMUM_BYTES:
        return None, "longer than %d bytes" % MAXIMUM_BYTES
    if b"\\/" in data:
        return None, "a slash is written escaped"
    try:
        document = json.loads(data.decode("utf-8"), object_pairs_hook=objects_without_duplicate_keys,
                              parse_constant=lambda name: float("nan"))
    except ValueError:
        return None, "not JSON"
    if qa_format.compact_sorted(document).encode("utf-8") != data:
        return None, "not compact JSON with its keys in ascending order"
    return document, None


class ReceiptChain:
    """The checks of each receipt as it comes, against the manifest and the receipts before it."""

    def __init__(self, manifest, manifest_bytes, process_id=None):
        self.manifest = manifest
        self.manifest_sha256 = qa_format.digest_hex(manifest_bytes)
        self.genesis = genesis_digest(manifest, self.manifest_sha256)
        self.head = self.genesis
        self.sequence = 0
        self.process_id = process_id
        self.count = 0
        self.last = None
        self.faults = []

    def admit(self, data):
        where = "receipt %d" % (self.count + 1)
        self.count += 1
        receipt, fault = parse_document(data)
        if fault:
            self.faults.append("%s: %s" % (where, fault))
            return None
        faults = qa_format.check_key_types(receipt, RECEIPT_TYPES)
        if faults:
            self.faults += ["%s: %s" % (where, f) for f in faults]
            return None
        member = ('"receipt_sha256":"%s",' % receipt["receipt_sha256"]).encode("utf-8")
        if data.count(member) != 1 or qa_format.digest_hex(data.replace(member, b"")) != receipt["receipt_sha256"]:
            self.faults.append("%s: its digest is not that of its unsigned form" % where)
        if receipt["previous_receipt_sha256"] != self.head:
            self.faults.append("%s: it does not name the receipt before it (changed, dropped or reordered)" % where)
        if receipt["sequence"] <= self.sequence:
            self.faults.append("%s: its sequence %d does not grow" % (where, receipt["sequence"]))
        expected = {"schema_version": 2, "content_free": True, "campaign_id": self.manifest["campaign_id"],
                    "app_binary_sha256": self.manifest["app_binary_sha256"], "manifest_sha256": self.manifest_sha256,
                    "source": "signed_synthetic", "source_boundary": SOURCE_BOUNDARY, "chunk_milliseconds": 20,
                    "real_time_factor": 1, "audio_duration_milliseconds": 20 * receipt["audio_frame_count"]}
        if self.process_id is not None:
            expected["process_id"] = self.process_id
        if self.count == 1:
            expected.update({"sequence": 1, "ready": False, "completed": False, "failure_code": ""})
        elif not receipt["completed"]:
            expected.update({"ready": True, "failure_code": ""})
        for key, value in expected.items():
            if receipt[key] != value:
                self.faults.append("%s: %s is %r, not %r" % (where, key, receipt[key], value))
        if self.last is not None and self.last["completed"]:
            self.faults.append("%s: it follows the final receipt" % where)
        for key, words in (("phase", PHASES), ("session_kind", SESSION_KINDS), ("privacy_pill_status", PILL_STATUSES)):
            if receipt[key] not in words:
                self.faults.append("%s: %s holds the unknown word %r" % (where, key, receipt[key]))
        if receipt["failure_code"] and not qa_format.matches_whole(r"[a-z][a-z0-9_]*", receipt["failure_code"]):
            self.faults.append("%s: failure_code is not snake_case" % where)
        self.head = receipt["receipt_sha256"]
        self.sequence = receipt["sequence"]
        self.last = receipt
        return receipt

    def start_receipt(self):
        """The start receipt this campaign must have written first: every value of it follows from the manifest
        and the process, so a runner that read "status.json" only after the ready receipt replaced it (the two
        are written a moment apart) still checks it, by its digest, which the ready receipt names."""
        receipt = {key: 0 for key, kind in RECEIPT_TYPES.items() if kind == "integer"}
        receipt.update({
            "schema_version": 2, "content_free": True, "campaign_id": self.manifest["campaign_id"],
            "app_binary_sha256": self.manifest["app_binary_sha256"], "manifest_sha256": self.manifest_sha256,
            "process_id": self.process_id, "sequence": 1, "previous_receipt_sha256": self.genesis, "ready": False,
            "completed": False, "phase": "idle", "session_kind": "none", "authority_generation": 1,
            "privacy_pill_status": "hidden", "privacy_pill_microphone_on": False, "source": "signed_synthetic",
            "source_boundary": SOURCE_BOUNDARY, "chunk_milliseconds": 20, "real_time_factor": 1,
            "failure_code": ""})
        receipt["receipt_sha256"] = qa_format.digest_hex(qa_format.compact_sorted(receipt))
        return qa_format.compact_sorted(receipt).encode("utf-8")

    def check_result(self, data):
        """The faults of the result against the manifest and the final receipt seen."""
        result, fault = parse_document(data)
        if fault:
            return ["result: %s" % fault], None
        faults = qa_format.check_key_types(result, RESULT_TYPES)
        if faults:
            return ["result: %s" % f for f in faults], result
        expected = dict(RESULT_CONSTANTS)
        expected.update({
            "campaign_id": self.manifest["campaign_id"], "app_binary_sha256": self.manifest["app_binary_sha256"],
            "manifest_sha256": self.manifest_sha256,
            "source_boundary_sha256": source_boundary_digest(self.manifest, self.manifest_sha256),
            "duration_milliseconds": self.manifest["duration_seconds"] * 1000,
            "audio_duration_milliseconds": 20 * result["audio_frame_count"], "final_receipt_sha256": self.head,
        })
        if self.last is not None:
            expected["failure_code"] = self.last["failure_code"]
            if not self.last["completed"]:
                faults.append("result: the last receipt seen is not the final one")
        for key, value in expected.items():
            if result[key] != value:
                faults.append("result: %s is %r, not %r" % (key, result[key], value))
        return faults, result


def process_sample(pid, started):
    """Processor time (user and system, seconds) and resident memory (KiB) of the process, from /proc."""
    try:
        with open("/proc/%d/stat" % pid) as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/status" % pid) as handle:
            rss = next(int(line.split()[1]) for line in handle if line.startswith("VmRSS:"))
    except (OSError, StopIteration, IndexError, ValueError):
        return None
    ticks = os.sysconf("SC_CLK_TCK")
    return {"elapsed_seconds": round(time.monotonic() - started, 3),
            "cpu_seconds": (int(fields[11]) + int(fields[12])) / ticks, "rss_kib": rss}


def run(arguments):
    program = os.path.realpath(arguments.program)
    program_digest = arguments.binary_digest or qa_format.file_digest(program)
    directory = qa_format.make_campaign_directory(arguments.work_dir, "resource-qa-")
    manifest = make_manifest(arguments, program_digest)
    manifest_bytes = qa_format.compact_sorted(manifest).encode("utf-8")
    manifest_path = os.path.join(directory, "manifest.json")
    qa_format.write_owner_only(manifest_path, manifest_bytes)
    for extra in arguments.extra_entry:
        qa_format.write_owner_only(os.path.join(directory, extra), b"")
    environment = dict(os.environ)
    for assignment in arguments.env:
        name, _, value = assignment.partition("=")
        environment[name] = value
    environment.pop(MODE_VARIABLE, None)
    if arguments.mode_value is not None:
        environment[MODE_VARIABLE] = arguments.mode_value
    environment[MANIFEST_VARIABLE] = manifest_path
    status_path = os.path.join(directory, "status.json")
    result_path = os.path.join(directory, "result.json")
    # Standard error goes to a file outside the campaign directory, which must hold the manifest alone.
    error_file = tempfile.TemporaryFile()
    started = time.monotonic()
    child = subprocess.Popen([arguments.program], env=environment, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=error_file, preexec_fn=os.setpgrp)
    chain = ReceiptChain(manifest, manifest_bytes, child.pid)
    samples, seen, result_seen_at, timed_out, report_notes = [], None, None, False, []
    # The result's name holds the empty owner-only claim from the load until the finish replaces it whole.
    claim_seen = None
    next_sample = started
    while True:
        now = time.monotonic()
        if now >= next_sample:
            sample = process_sample(child.pid, started)
            if sample:
                samples.append(sample)
            next_sample += arguments.sample_seconds
        try:
            # The identity of the file read, not of the name: the program replaces the file whole, and a new
            # receipt may take the name between a look at it and the read.
            with open(status_path, "rb") as handle:
                status = os.fstat(handle.fileno())
                identity = (status.st_ino, status.st_mtime_ns, status.st_size)
                data = handle.read() if identity != seen else None
            if data is not None:
                seen = identity
                if chain.count == 0 and b'"sequence":1,' not in data:
                    chain.admit(chain.start_receipt())
                    report_notes.append("the start receipt was replaced before it was read: checked as rebuilt")
                chain.admit(data)
                if arguments.terminate_after_receipts and chain.count == arguments.terminate_after_receipts:
                    child.send_signal(signal.SIGTERM)
        except FileNotFoundError:
            pass
        if claim_seen is None and result_seen_at is None and os.path.lexists(result_path):
            facts = qa_format.owner_only_file_facts(result_path)
            if facts["size"] == 0:
                claim_seen = facts
        if result_seen_at is None and os.path.exists(result_path) and os.path.getsize(result_path) > 0:
            result_seen_at = time.monotonic()
        if child.poll() is not None:
            break
        if now - started > arguments.timeout:
            os.killpg(child.pid, signal.SIGTERM)
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
            timed_out = True
            break
        time.sleep(0.01)
    ended_at = time.monotonic()
    try:
        with open(status_path, "rb") as handle:
            status = os.fstat(handle.fileno())
            data = handle.read()
        if (status.st_ino, status.st_mtime_ns, status.st_size) != seen:
            chain.admit(data)
    except FileNotFoundError:
        pass
    error_file.seek(0)
    stderr = error_file.read().decode("utf-8", "replace")
    error_file.close()
    entries = sorted(os.listdir(directory))
    report = {"campaign_directory": directory, "manifest": manifest, "exit_status": child.returncode,
              "timed_out": timed_out, "stderr": stderr, "entries": entries, "receipts": chain.count,
              "last_receipt": chain.last, "faults": list(chain.faults), "result": None, "outputs": {},
              "notes": report_notes, "samples": samples, "result_claim_seen": claim_seen,
              "wall_seconds": round(ended_at - started, 3),
              "exit_after_result_seconds": None if result_seen_at is None else round(ended_at - result_seen_at, 3)}
    for name in ("status.json", "result.json"):
        if os.path.lexists(os.path.join(directory, name)):
            report["outputs"][name] = qa_format.owner_only_file_facts(os.path.join(directory, name))
    facts = report["outputs"].get("result.json")
    if facts and facts["size"] > 0:
        if facts["regular"] and facts["mode"] == "0600" and facts["owner_is_runner"] and facts["links"] == 1:
            with open(result_path, "rb") as handle:
                faults, report["result"] = chain.check_result(handle.read())
            report["faults"] += faults
        else:
            report["faults"].append("the result is not an owner-only file")
    print(json.dumps(report, ensure_ascii=False, sort_keys=True))
    return 0


def check(arguments):
    with open(arguments.manifest, "rb") as handle:
        manifest_bytes = handle.read()
    chain = ReceiptChain(json.loads(manifest_bytes), manifest_bytes)
    with open(arguments.receipts, "rb") as handle:
        for line in handle.read().split(b"\n"):
            if line:
                chain.admit(line)
    faults, result = list(chain.faults), None
    if arguments.result:
        with open(arguments.result, "rb") as handle:
            result_faults, result = chain.check_result(handle.read())
        faults += result_faults
    print(json.dumps({"faults": faults, "receipts": chain.count, "genesis": chain.genesis, "result": result},
                     ensure_ascii=False, sort_keys=True))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    checking = modes.add_parser("check", help="check receipts and a result against their manifest")
    checking.add_argument("--manifest", required=True)
    checking.add_argument("--receipts", required=True, help="one receipt a line, in the order written")
    checking.add_argument("--result")
    running = modes.add_parser("run", help="run a campaign of the program")
    running.add_argument("--program", required=True)
    running.add_argument("--work-dir", default=None, help="where the campaign directory is made")
    running.add_argument("--tier", choices=("diagnostic", "signed"), default="diagnostic")
    running.add_argument("--duration", type=int, default=8)
    running.add_argument("--conversation", type=int, default=3)
    running.add_argument("--checkpoint", type=int, default=2)
    running.add_argument("--expires-in", type=float, default=600)
    running.add_argument("--binary-digest", help="bind the manifest to this digest instead of the program's")
    running.add_argument("--patch", help="a JSON object whose members replace the manifest's")
    running.add_argument("--mode-value", default="1")
    running.add_argument("--without-mode-variable", dest="mode_value", action="store_const", const=None)
    running.add_argument("--extra-entry", action="append", default=[], help="an empty file left beside the manifest")
    running.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program")
    running.add_argument("--terminate-after-receipts", type=int, default=0,
                         help="ask the program to quit (SIGTERM) once this many receipts were read")
    running.add_argument("--sample-seconds", type=float, default=10)
    running.add_argument("--timeout", type=float, default=300)
    arguments = parser.parse_args()
    try:
        return check(arguments) if arguments.mode == "check" else run(arguments)
    except OSError as error:
        print("resource_qa: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
