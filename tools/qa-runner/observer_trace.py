"""The observer campaign as its runner sees it: the launch manifest it writes, and the trace "app-events.ndjson" it
reads back. Written from the trace's format alone: every line is recomputed from the genesis on, so a changed,
dropped, inserted or reordered line is a fault, and so is anything beyond the content-free vocabulary."""
import json
import re

import qa_format

TRACE_FILE = "app-events.ndjson"
TRACE_MAXIMUM_BYTES = 67108864
GENESIS_LABEL = "roridud.signed-app-observer.event-genesis.v2"

EVENT_NAMES = (
    "qa.ready fn.edge gesture.action capture.requested capture.started capture.first_nonzero "
    "capture.admission_closed capture.graph_retired capture.callbacks_drained turn.plan reply.policy response.open "
    "response.final result_slip.visible text.attempt text.receipt tts.request render.first_nonzero render.muted "
    "render.drained island.review_visible island.send provider.effect_boundary provider.ack provider.terminal "
    "queue.snapshot session.started session.turn.completed session.stopped recording.checkpoint voice.preference "
    "voice.query voice.preview voice.resolved audio.egress.closed earcon.request memory.review_visible memory.cancel "
    "memory.save memory.forget memory.effect_boundary audio.route_changed system.wake app.restart").split()
assert len(EVENT_NAMES) == 44
SOURCE_CLASSES = ("synthetic", "signed_app_live", "render")

TOKEN = r"[a-z][a-z0-9_.-]{0,95}"
DIGEST = r"[0-9a-f]{64}"
IDENTIFIER = r"[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}"
NANOSECONDS = r"[1-9][0-9]{0,19}"
# The attributes and what a present one must be: a pattern for texts, "count" for integers of at least 0, "flag".
ATTRIBUTES = {
    "action": TOKEN, "count": "count", "device_digest": DIGEST, "digest": DIGEST, "duration_ns": NANOSECONDS,
    "edge": TOKEN, "effect_kind": TOKEN, "generation_id": IDENTIFIER, "gesture": TOKEN, "mutated": "flag",
    "outcome": TOKEN, "pid": "count", "reason": TOKEN, "response_mode": TOKEN, "response_surface": TOKEN,
    "route_digest": DIGEST, "sample_index": "count", "selection_scope": TOKEN, "session_kind": TOKEN,
    "status_code": TOKEN, "success": "flag", "target_digest": DIGEST, "value_digest": DIGEST, "visible": "flag",
    "voice_profile": TOKEN, "zero_egress": "flag",
}
assert len(ATTRIBUTES) == 26
LINE_KEYS = ("attributes campaign_id correlation_id event event_sha256 monotonic_ns nonce previous_event_sha256 "
             "scenario_id schema_version sequence source_class trace").split()


def genesis(campaign_id, nonce):
    return qa_format.identity_digest(GENESIS_LABEL, campaign_id, nonce, "app_events")


def encode(document):
    """Compact, keys in byte order, "/" plain: the trace's one encoding."""
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def attribute_faults(attributes):
    if not isinstance(attributes, dict):
        return ["attributes is not an object"]
    faults = []
    for key, value in attributes.items():
        rule = ATTRIBUTES.get(key)
        if rule is None:
            faults.append("unknown attribute %s" % key)
        elif rule == "flag":
            if not isinstance(value, bool):
                faults.append("attribute %s is not a boolean" % key)
        elif rule == "count":
            if not is_integer(value) or value < 0 or value >= 1 << 63:
                faults.append("attribute %s is not an integer of at least 0" % key)
        elif not qa_format.matches_whole(rule, value):
            faults.append("attribute %s does not match its pattern" % key)
    return faults


def line_objects(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a key appears twice")
    return dict(pairs)


def trace_faults(data, manifest):
    """The faults of a trace's bytes against the launch manifest the runner wrote, and the lines read."""
    faults, lines = [], []
    if len(data) > TRACE_MAXIMUM_BYTES:
        faults.append("the trace is longer than %d bytes" % TRACE_MAXIMUM_BYTES)
    if data and not data.endswith(b"\n"):
        faults.append("the last line has no line feed")
    scenarios = {scenario["scenario_id"]: scenario for scenario in manifest["scenarios"]}
    previous = genesis(manifest["campaign_id"], manifest["nonce"])
    for number, raw in enumerate(data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n"), start=1):
        where = "line %d" % number
        try:
            line = json.loads(raw.decode("utf-8"), object_pairs_hook=line_objects,
                              parse_constant=lambda name: float("nan"))
        except ValueError:
            faults.append("%s is not one JSON object" % where)
            break
        if not isinstance(line, dict) or sorted(line) != LINE_KEYS:
            faults.append("%s does not hold exactly the trace's keys" % where)
            break
        if encode(line).encode("utf-8") != raw:
            faults.append("%s is not in the trace's one encoding" % where)
        material = dict(line)
        del material["event_sha256"]
        if line["event_sha256"] != qa_format.digest_hex(encode(material)):
            faults.append("%s: event_sha256 is not the digest of its material" % where)
        if line["previous_event_sha256"] != previous:
            faults.append("%s does not continue the chain (a line was changed, dropped or moved)" % where)
        if line["sequence"] != number or not is_integer(line["sequence"]):
            faults.append("%s has sequence %r" % (where, line["sequence"]))
        previous = line["event_sha256"]
        if line["schema_version"] != 2 or line["trace"] != "app_events":
            faults.append("%s has another schema or trace" % where)
        if line["campaign_id"] != manifest["campaign_id"] or line["nonce"] != manifest["nonce"]:
            faults.append("%s belongs to another campaign" % where)
        if line["event"] not in EVENT_NAMES:
            faults.append("%s names an unknown event" % where)
        if not qa_format.matches_whole(NANOSECONDS, line["monotonic_ns"]):
            faults.append("%s has an unfit monotonic_ns" % where)
        scenario = scenarios.get(line["scenario_id"])
        if scenario is None:
            faults.append("%s names a scenario the manifest lacks" % where)
        else:
            if line["correlation_id"] != scenario["correlation_id"]:
                faults.append("%s carries another correlation" % where)
            if line["source_class"] not in scenario["allowed_source_classes"]:
                faults.append("%s has a source class its scenario does not allow" % where)
        if line["source_class"] not in SOURCE_CLASSES:
            faults.append("%s has an unknown source class" % where)
        faults += ["%s: %s" % (where, fault) for fault in attribute_faults(line["attributes"])]
        lines.append(line)
    return faults, lines


def check_trace(path, manifest):
    with open(path, "rb") as handle:
        return trace_faults(handle.read(), manifest)


def scenario(scenario_id, availability, start, end, sources=("synthetic",), target_kind="app"):
    return {"scenario_id": scenario_id, "availability": availability, "correlation_id": "corr-" + scenario_id,
            "target_kind": target_kind, "start_offset_ms": start, "end_offset_ms": end,
            "allowed_source_classes": list(sources)}


def runner_identity():
    """This process as the manifest's runner: its pid, user and process group, its start time in nanoseconds since
    boot (from /proc/self/stat), the digest of the interpreter that runs it and of this runner's code. Linux has no
    code signature: the code identity and "cdhash" are digests of the runner's own files, checked for form only."""
    import os
    import sys
    with open("/proc/self/stat", "rb") as handle:
        fields = handle.read().rsplit(b")", 1)[1].split()
    start_ticks = int(fields[19])
    start_ns = max(1, start_ticks * 1000000000 // os.sysconf("SC_CLK_TCK"))
    code = qa_format.file_digest(__file__)
    return {"pid": os.getpid(), "uid": os.geteuid(), "process_group_id": os.getpgrp(), "start_time_ns": str(start_ns),
            "executable_sha256": qa_format.file_digest(os.path.realpath(sys.executable)),
            "code_identity_sha256": code, "cdhash": qa_format.identity_digest("roridud.qa.runner.cdhash.v1", code)[:40]}


def launch_manifest(program_digest, evidence_directory, scenarios, expires_in, source_mode="synthetic"):
    import datetime
    import os
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=expires_in)
    return {
        "schema_version": 2,
        "kind": "roridud.signed-app-observer-launch",
        "content_free": True,
        "campaign_id": "observer-%s" % os.urandom(8).hex(),
        "nonce": os.urandom(32).hex(),
        "scenario_plan_sha256": qa_format.digest_hex(encode(scenarios)),
        "expires_at": qa_format.internet_date_time(expires),
        "release": {"git_commit": os.urandom(20).hex(), "app_binary_sha256": program_digest,
                    "release_binding_sha256": qa_format.digest_hex(encode({"app_binary_sha256": program_digest})),
                    "bundle_identity_sha256": qa_format.digest_hex("roridud"),
                    "preparation_nonce": os.urandom(32).hex()},
        "runner": runner_identity(),
        "source_mode": source_mode,
        "evidence_directory": evidence_directory,
        "trace_file": TRACE_FILE,
        "scenarios": scenarios,
    }


def default_scenarios():
    """The anchor, then one long window in which the running program's product events land."""
    return [scenario("campaign-binding", "observed", 0, 2000),
            scenario("answer-render", "observed", 2000, 3600000, ("synthetic", "render"))]


# The spoken journeys' terminal contracts, and the turns (captures) each contract has.
DRIVER_CONTRACTS = {"write-typed-text": "write_projection", "write-result-slip": "result_slip_projection",
                    "answer-render": "answer_render", "act-review-no-send": "agent_island_review_cancelled",
                    "bounded-conversation": "bounded_conversation_turns",
                    "bounded-recording": "bounded_recording_durable",
                    "voice-query-effective": "host_control_voice_query",
                    "voice-session-override": "host_control_session_override"}
CONTRACT_TURNS = {"bounded_conversation_turns": 4, "host_control_session_override": 2}


def driver_captures(journey):
    """How many captures the journey's contract has: 4 for a bounded conversation, 2 for a session voice override,
    1 otherwise."""
    return CONTRACT_TURNS.get(DRIVER_CONTRACTS[journey], 1)


def driver_fixture(manifest, audio_directory, journey, capture_pcm, hard_deadline_ms):
    """The driver mode's fixture for one spoken journey of the launch manifest: its captures of 24 kHz mono PCM
    ("turn-N.pcm", as many as its contract has) in the owner-only audio directory,
    the campaign's identity and runner, the journey's window and contract, and a turn budget of its captures."""
    import os
    contracts = DRIVER_CONTRACTS
    scenario_of = {item["scenario_id"]: item for item in manifest["scenarios"]}[journey]
    count = driver_captures(journey)
    entries = []
    for number in range(1, count + 1):
        name = "turn-%d.pcm" % number
        qa_format.write_owner_only(os.path.join(audio_directory, name), capture_pcm)
        entries.append({"file": name, "sha256": qa_format.digest_hex(capture_pcm), "bytes": len(capture_pcm),
                        "chunk_ms": 20})
    expires = manifest["expires_at"]
    return {"schema_version": 1, "kind": "roridud.observer-v2.driver-fixture", "content_free": True,
            "campaign_id": manifest["campaign_id"], "nonce": manifest["nonce"],
            "scenario_plan_sha256": manifest["scenario_plan_sha256"], "expires_at": expires,
            "runner": manifest["runner"], "audio_directory": audio_directory, "max_turns": count,
            "hard_deadline_ms": hard_deadline_ms,
            "journeys": [{"scenario_id": journey, "correlation_id": scenario_of["correlation_id"],
                          "terminal_contract": contracts[journey], "start_offset_ms": scenario_of["start_offset_ms"],
                          "end_offset_ms": scenario_of["end_offset_ms"], "captures": entries}]}


def run_observer(arguments, run_until_told, merge):
    """Prepares the launch, starts the program as its child in a process group of its own, lets it run until its
    trace holds the lines asked for (or it ends, or the time is up) and then for the seconds asked for, ends it with
    SIGTERM, and checks the trace from the genesis on."""
    import os
    import time
    program = os.path.realpath(arguments.program)
    program_digest = arguments.binary_digest or qa_format.file_digest(program)
    launch = qa_format.make_campaign_directory(arguments.work_dir, "observer-launch-")
    evidence = qa_format.make_campaign_directory(arguments.work_dir, "observer-evidence-")
    text_journeys = getattr(arguments, "text_journey", None)
    # Windows may not overlap: text journeys come after the anchor alone unless the scenarios are given.
    manifest = launch_manifest(program_digest, evidence, json.loads(arguments.scenarios) if arguments.scenarios
                               else [scenario("campaign-binding", "observed", 0, 2000)] if text_journeys
                               else default_scenarios(), arguments.expires_in)
    text = None
    if text_journeys:
        import text_fixture
        journeys, text_scenarios = text_fixture.observer_scenarios(arguments.text_journey, manifest["campaign_id"])
        manifest["scenarios"] += text_scenarios
        manifest["scenario_plan_sha256"] = qa_format.digest_hex(encode(manifest["scenarios"]))
        text = text_fixture.ObserverTextJourneys(arguments, manifest, journeys,
                                                 qa_format.make_campaign_directory(arguments.work_dir, "observer-text-"))
    if arguments.patch:
        merge(manifest, json.loads(arguments.patch))
    manifest_path = os.path.join(launch, "launch.json")
    qa_format.write_owner_only(manifest_path, encode(manifest))
    environment = {} if arguments.clean_env else dict(os.environ)
    for assignment in arguments.env:
        name, _, value = assignment.partition("=")
        environment[name] = value
    environment.pop("RORIDUD_SIGNED_APP_OBSERVER_V2", None)
    if arguments.mode_value is not None:
        environment["RORIDUD_SIGNED_APP_OBSERVER_V2"] = arguments.mode_value
    environment["RORIDUD_SIGNED_APP_OBSERVER_V2_MANIFEST"] = manifest_path
    if arguments.driver_journey:
        audio = qa_format.make_campaign_directory(arguments.work_dir, "observer-audio-")
        seconds = arguments.capture_seconds
        pcm = tone_pcm(seconds) if arguments.capture_audio == "tone" else bytes(int(48000 * seconds))
        fixture = driver_fixture(manifest, audio, arguments.driver_journey, pcm, arguments.hard_deadline_ms)
        if arguments.fixture_patch:
            merge(fixture, json.loads(arguments.fixture_patch))
        fixture_path = os.path.join(launch, "driver-fixture.json")
        qa_format.write_owner_only(fixture_path, encode(fixture))
        environment["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER"] = "1"
        environment["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER_FIXTURE"] = fixture_path
    if text is not None:
        environment.update(text.environment())
    trace = os.path.join(evidence, TRACE_FILE)

    def lines_written():
        try:
            with open(trace, "rb") as handle:
                return handle.read().count(b"\n")
        except OSError:
            return 0

    def ready():
        # The text fixture starts once the first line names the schedule start; the run waits for it too.
        fixture_ready = text is None or text.advance(trace)
        return fixture_ready and lines_written() >= arguments.wait_lines

    # SIGUSR1 ends the run time early: a caller that watches the desktop says it has seen what it waited for.
    import signal
    told = []
    signal.signal(signal.SIGUSR1, lambda *_: told.append(True))
    started_ns = time.monotonic_ns()
    try:
        status, timed_out, error, ended_by_runner = run_until_told([program], environment, arguments.timeout, ready,
                                                                   arguments.run_seconds, lambda: bool(told))
    finally:
        if text is not None:
            text.end()
    ended_ns = time.monotonic_ns()
    report = {"mode": "observer", "manifest": manifest, "exit_status": status, "timed_out": timed_out,
              "ended_by_runner": ended_by_runner,
              "stderr": error, "evidence_entries": sorted(os.listdir(evidence)), "trace_faults": [], "events": []}
    if text is not None:
        report["text_fixture"] = text.report()
    if os.path.lexists(trace):
        facts = qa_format.owner_only_file_facts(trace)
        report["trace"] = facts
        if facts["regular"] and facts["mode"] == "0600" and facts["owner_is_runner"] and facts["links"] == 1:
            faults, lines = check_trace(trace, manifest)
            for line in lines:
                if not started_ns <= int(line["monotonic_ns"]) <= ended_ns:
                    faults.append("line %d was stamped outside the program's run" % line["sequence"])
            report["trace_faults"] = faults
            report["events"] = [[line["scenario_id"], line["event"], line["source_class"]] for line in lines]
            report["lines"] = lines
        else:
            report["trace_faults"] = ["the trace is not an owner-only file"]
    return report


def tone_pcm(seconds):
    """A 440 Hz tone of 24 kHz mono signed 16-bit little-endian PCM: speech that lasts until the capture ends, so
    that the fn release, not a pause, ends the turn."""
    import math
    import struct
    return b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 24000)))
                    for i in range(int(24000 * seconds)))


def run_until_told(command, environment, timeout, ready, run_seconds, stop=lambda: False):
    """The program as a child in a process group of its own: once `ready()` holds (or the program ended, or the time
    is up), it runs `run_seconds` more (or until `stop()` holds) and is then ended with SIGTERM, with SIGKILL after
    10 s more. Its standard error goes to a file, so that a chatty program never blocks on a full pipe."""
    import os
    import signal
    import subprocess
    import tempfile
    import time
    with tempfile.TemporaryFile() as errors:
        child = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=errors, preexec_fn=os.setpgrp)
        deadline = time.monotonic() + timeout
        while child.poll() is None and not ready() and time.monotonic() < deadline:
            time.sleep(0.05)
        timed_out = child.poll() is None and not ready()
        end = min(deadline, time.monotonic() + run_seconds)
        while child.poll() is None and time.monotonic() < end and not stop():
            time.sleep(0.05)
        ended_by_runner = child.poll() is None
        if ended_by_runner:
            os.killpg(child.pid, signal.SIGTERM)
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        errors.seek(0)
        return child.returncode, timed_out, errors.read().decode("utf-8", "replace"), ended_by_runner
