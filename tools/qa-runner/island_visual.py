#!/usr/bin/env python3
"""The outside runner of the Agent Island visual QA mode: it prepares a campaign, starts the program, gives the
start signal of a scripted motion once the status document is there, and checks what the run left behind.

  island_visual.py run --program PATH [options]

It makes an owner-only directory (0700) holding "manifest.json" (0600, created exclusively), bound to the
program's SHA-256 and an expiry at most 900 s ahead, starts the program as its child in a process group of its own
with RORIDUD_AGENT_ISLAND_QA=1 and RORIDUD_AGENT_ISLAND_QA_MANIFEST naming the manifest, and waits for it to end.
For a scripted run (a timeline or the review motion) it writes ".motion-start" as soon as
"agent-island-status.json" exists, and notes the monotonic time it did so (the program's uptime clock).

It prints one JSON report: the exit status, standard error, the directory's entries before and after, the
owner-only facts of every output, each PNG's pixel size and the size in points its resolution gives, the status
and motion documents as read, and the faults found in them. Options that break the campaign on purpose
(--patch, --mode-value, --without-mode-variable, --expires-in, --binary-digest, --raw-manifest,
--manifest-mode, --env) let a test check every refusal.

Written from the mode's documented formats (manifest, file names, the two documents and their key sets), not from
the program's code.
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qa_format  # noqa: E402

STATES = ["hidden", "confirming", "working", "overview", "detail", "question", "approval", "completed", "failed",
          "cancelled"]
VARIANTS = ["question-options", "question-fallback", "approval-fallback", "uncertain-cancellable",
            "overview-overflow", "notch-working", "high-contrast-working", "reduced-motion-working", "question-hover",
            "approval-pressed", "question-focus", "review-ready", "review-context", "review-enriching",
            "review-blocked", "review-handoff"]
STATUS = "agent-island-status.json"
MOTION = "agent-island-motion-events.json"
SIGNAL = ".motion-start"
LIMITS = {STATUS: 16384, MOTION: 65536}
IMAGE_LIMIT = 8388608
FRAME_KEYS = ["height", "width", "x", "y"]
STATUS_TYPES = {
    "backing_scale": "number", "content_free_capture_backdrop": "boolean", "display_frame_points": "frame",
    "display_id": "unsigned", "display_name": "string", "frame_points": "frame", "live_state": "string",
    "pid": "unsigned", "qa_started_uptime": "number", "scenario": "string", "schema_version": "unsigned",
    "snapshots": "list", "soak_interval_seconds": "number_or_null", "status": "string", "variant_snapshots": "list",
    "window_number": "unsigned",
}
MOTION_TYPES = {
    "capture_backdrop": "boolean", "content_free": "boolean", "event_count": "unsigned", "events": "list",
    "events_truncated": "boolean", "qa_panel_count_before_shutdown": "unsigned", "qa_started_uptime": "number",
    "schema_version": "unsigned", "soak_interval_seconds": "number_or_null",
}
BEACON_TYPES = {"band_height_points": "number", "height_points": "number", "inset_in_band_points": "number",
                "lit_uptime": "number", "width_points": "number"}
EVENT_TYPES = {"animated": "boolean", "applied_uptime": "number", "frame_points": "frame",
               "requested_at_seconds": "number", "state": "string", "window_number": "unsigned"}


def snapshot_name(state):
    return "agent-island-%s@2x.png" % state


def variant_name(variant):
    return "agent-island-variant-%s@2x.png" % variant


def type_faults(document, types, where):
    if not isinstance(document, dict):
        return ["%s is not an object" % where]
    faults = ["%s lacks %s" % (where, key) for key in sorted(set(types) - set(document))]
    faults += ["%s has the unexpected key %s" % (where, key) for key in sorted(set(document) - set(types))]
    for key, kind in types.items():
        if key not in document:
            continue
        value = document[key]
        number = isinstance(value, (int, float)) and not isinstance(value, bool)
        ok = {
            "number": number,
            "number_or_null": value is None or number,
            "unsigned": isinstance(value, int) and not isinstance(value, bool) and value >= 0,
            "boolean": isinstance(value, bool),
            "string": isinstance(value, str),
            "list": isinstance(value, list),
            "frame": isinstance(value, dict) and sorted(value) == FRAME_KEYS and all(
                isinstance(v, (int, float)) and not isinstance(v, bool) for v in value.values()),
        }[kind]
        if not ok:
            faults.append("%s.%s is not %s" % (where, key, kind))
    return faults


def compact_sorted_escaped(document):
    """The documents' own form: compact, keys sorted, "/" written "\\/", no final line feed."""
    return qa_format.compact_sorted(document, escape_slashes=True).encode("utf-8")


def document_faults(data, types, name, optional=()):
    """The document parsed (None when it is not JSON) and its faults; `optional` keys may be left out."""
    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None, ["%s is not JSON" % name]
    faults = type_faults({k: v for k, v in document.items() if k not in optional} if isinstance(document, dict)
                         else document, types, name)
    if not faults and compact_sorted_escaped(document) != data:
        faults.append("%s is not compact with sorted keys and escaped slashes" % name)
    if len(data) > LIMITS[name]:
        faults.append("%s is past its bound" % name)
    return document, faults


def png_facts(path):
    """Pixel size and the size in points its resolution gives; faults when it is no PNG."""
    with open(path, "rb") as handle:
        data = handle.read()
    facts = {"bytes": len(data), "faults": []}
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        facts["faults"].append("not a PNG")
        return facts
    offset, chunks = 8, {}
    while offset + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        crc = data[offset + 8 + length:offset + 12 + length]
        if len(crc) != 4 or struct.unpack(">I", crc)[0] != zlib.crc32(kind + body) & 0xffffffff:
            facts["faults"].append("a chunk's checksum is wrong")
            break
        chunks.setdefault(kind.decode("latin-1"), body)
        offset += 12 + length
        if kind == b"IEND":
            break
    if "IHDR" not in chunks or "IEND" not in chunks:
        facts["faults"].append("no header or no end")
        return facts
    facts["width"], facts["height"] = struct.unpack(">II", chunks["IHDR"][:8])
    if "pHYs" in chunks:
        x, y, unit = struct.unpack(">IIB", chunks["pHYs"])
        if unit == 1 and x and y:
            # Points are 1/72 inch.
            facts["width_points"] = round(facts["width"] * 72 / (x * 0.0254), 3)
            facts["height_points"] = round(facts["height"] * 72 / (y * 0.0254), 3)
    if len(data) > IMAGE_LIMIT:
        facts["faults"].append("past its bound")
    return facts


def manifest_of(arguments, digest):
    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=arguments.expires_in)
    timeline = []
    for step in arguments.step:
        at, state, *flags = step.split(":")
        timeline.append({"at_seconds": float(at), "state": state, "animated": "animated" in flags})
    manifest = {
        "schema_version": 1,
        "expires_at": qa_format.internet_date_time(expires),
        "app_binary_sha256": digest,
        "snapshots": arguments.snapshot or ["working"],
        "live_state": arguments.live_state,
        "hold_seconds": arguments.hold,
        "timeline": timeline,
        "soak_interval_seconds": arguments.soak,
        "review_motion": True if arguments.review_motion else None,
    }
    if arguments.patch:
        for key, value in json.loads(arguments.patch).items():
            if value is None and key.startswith("-"):
                manifest.pop(key[1:], None)
            else:
                manifest[key] = value
    return manifest


def run(arguments):
    program = os.path.realpath(arguments.program)
    digest = arguments.binary_digest or qa_format.file_digest(program)
    directory = qa_format.make_campaign_directory(arguments.work_dir, "island-qa-")
    manifest = manifest_of(arguments, digest)
    data = (arguments.raw_manifest.encode("utf-8") if arguments.raw_manifest is not None
            else json.dumps(manifest, separators=(",", ":")).encode("utf-8"))
    manifest_path = os.path.join(directory, "manifest.json")
    qa_format.write_owner_only(manifest_path, data)
    if arguments.manifest_mode:
        os.chmod(manifest_path, int(arguments.manifest_mode, 8))
    for existing in arguments.existing:
        qa_format.write_owner_only(os.path.join(directory, existing), b"")
    environment = dict(os.environ)
    for assignment in arguments.env:
        name, _, value = assignment.partition("=")
        environment[name] = value
    if arguments.mode_value is not None:
        environment["RORIDUD_AGENT_ISLAND_QA"] = arguments.mode_value
    else:
        environment.pop("RORIDUD_AGENT_ISLAND_QA", None)
    environment["RORIDUD_AGENT_ISLAND_QA_MANIFEST"] = manifest_path
    before = sorted(os.listdir(directory))
    scripted = bool(manifest.get("timeline")) or manifest.get("review_motion") is True
    report = {"campaign_directory": directory, "manifest": manifest, "entries_before": before,
              "signal_uptime": None, "status_seen_uptime": None}
    child = subprocess.Popen([arguments.program], env=environment, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=os.setpgrp)
    deadline = time.monotonic() + arguments.timeout
    status_path = os.path.join(directory, STATUS)
    # Standard error is read on the side so that a chatty child never blocks on a full pipe.
    error_chunks = []
    import threading
    reader = threading.Thread(target=lambda: error_chunks.append(child.stderr.read()), daemon=True)
    reader.start()
    timed_out = False
    while child.poll() is None:
        if time.monotonic() > deadline:
            timed_out = True
            break
        if report["status_seen_uptime"] is None and os.path.exists(status_path):
            report["status_seen_uptime"] = time.monotonic()
            if scripted and arguments.signal:
                qa_format.write_owner_only(os.path.join(directory, SIGNAL), b"1" * arguments.signal_bytes)
                report["signal_uptime"] = time.monotonic()
        time.sleep(0.01)
    if timed_out:
        os.killpg(child.pid, signal.SIGTERM)
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    reader.join(timeout=10)
    report["exit_status"] = child.returncode
    report["timed_out"] = timed_out
    report["stderr"] = b"".join(error_chunks).decode("utf-8", "replace")
    entries = sorted(os.listdir(directory))
    report["entries"] = entries
    outputs, images, faults, unfit = {}, {}, [], set()
    for name in entries:
        if name in ("manifest.json", SIGNAL) or name in arguments.existing:
            continue
        path = os.path.join(directory, name)
        facts = qa_format.owner_only_file_facts(path)
        outputs[name] = facts
        if not (facts["regular"] and facts["mode"] == "0600" and facts["owner_is_runner"] and facts["links"] == 1):
            faults.append("%s is not an owner-only file" % name)
            unfit.add(name)
            continue
        if name.endswith("@2x.png"):
            images[name] = png_facts(path)
            faults += ["%s: %s" % (name, fault) for fault in images[name]["faults"]]
            if arguments.keep_images:
                os.makedirs(arguments.keep_images, exist_ok=True)
                shutil.copyfile(path, os.path.join(arguments.keep_images, name))
    expected = {snapshot_name(s) for s in manifest.get("snapshots", []) if isinstance(s, str)}
    expected |= {variant_name(v) for v in VARIANTS}
    report["outputs"], report["images"] = outputs, images
    report["status"] = report["motion"] = None
    if STATUS in outputs and STATUS not in unfit:
        with open(status_path, "rb") as handle:
            report["status"], found = document_faults(handle.read(), STATUS_TYPES, STATUS)
        faults += found
        status = report["status"]
        if isinstance(status, dict) and not found:
            missing = sorted(expected - set(images))
            faults += ["%s is missing beside the status document" % name for name in missing]
            if status["variant_snapshots"] != VARIANTS:
                faults.append("variant_snapshots does not list the sixteen variants in order")
            if status["snapshots"] != manifest.get("snapshots"):
                faults.append("snapshots differs from the manifest's")
            if status["status"] != "ready" or status["schema_version"] != 1:
                faults.append("the status document is not ready")
            if status["live_state"] != manifest.get("live_state"):
                faults.append("live_state differs from the manifest's")
            want = "review-handoff" if manifest.get("review_motion") is True else "runtime"
            if status["scenario"] != want:
                faults.append("scenario is not %s" % want)
            if status["pid"] != child.pid:
                faults.append("pid is not the program's")
    if MOTION in outputs and MOTION not in unfit:
        with open(os.path.join(directory, MOTION), "rb") as handle:
            report["motion"], found = document_faults(handle.read(), MOTION_TYPES, MOTION, optional=("beacon",))
        faults += found
        motion = report["motion"]
        if isinstance(motion, dict) and not found:
            for index, event in enumerate(motion["events"]):
                faults += type_faults(event, EVENT_TYPES, "event %d" % index)
                if isinstance(event, dict) and event.get("state") not in STATES + ["review-ready", "review-handoff"]:
                    faults.append("event %d names an unknown state" % index)
            if motion["event_count"] < len(motion["events"]) or len(motion["events"]) > 128:
                faults.append("more events stored than counted, or past 128")
            if motion["events_truncated"] != (len(motion["events"]) < motion["event_count"]):
                faults.append("events_truncated disagrees with the counts")
            if "beacon" in motion:
                faults += type_faults(motion["beacon"], BEACON_TYPES, "beacon")
            if motion["content_free"] is not True:
                faults.append("the motion document is not content-free")
    report["faults"] = faults
    print(json.dumps(report, ensure_ascii=False, sort_keys=True))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    mode = modes.add_parser("run")
    mode.add_argument("--program", required=True)
    mode.add_argument("--work-dir", default=None, help="where the campaign directory is made")
    mode.add_argument("--snapshot", action="append", default=[], help="a state drawn as a still image")
    mode.add_argument("--live-state", default="working")
    mode.add_argument("--hold", type=float, default=1.0, help="hold_seconds")
    mode.add_argument("--step", action="append", default=[], help="AT:STATE[:animated], one timeline step")
    mode.add_argument("--soak", type=float, default=None, help="soak_interval_seconds")
    mode.add_argument("--review-motion", action="store_true")
    mode.add_argument("--no-signal", dest="signal", action="store_false", help="never write the start signal")
    mode.add_argument("--signal-bytes", type=int, default=1)
    mode.add_argument("--expires-in", type=float, default=600)
    mode.add_argument("--binary-digest", help="bind the manifest to this digest instead of the program's")
    mode.add_argument("--patch", help="members replacing the manifest's; a key \"-name\" with null removes name")
    mode.add_argument("--raw-manifest", help="the manifest's exact text instead")
    mode.add_argument("--manifest-mode", help="octal mode given to the manifest after it is written")
    mode.add_argument("--existing", action="append", default=[], help="an empty file left in the directory first")
    mode.add_argument("--mode-value", default="1")
    mode.add_argument("--without-mode-variable", dest="mode_value", action="store_const", const=None)
    mode.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program")
    mode.add_argument("--keep-images", help="a directory the PNGs are copied into for a person to look at")
    mode.add_argument("--timeout", type=float, default=240)
    arguments = parser.parse_args()
    try:
        return run(arguments)
    except OSError as error:
        print("island_visual: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
