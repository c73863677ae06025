#!/usr/bin/env python3
"""The outside runner's side of the live-performance export: it prepares the export directory for one ordinary
run of the program, and afterwards checks what the run left there.

  live_performance.py prepare --dir DIR --program PATH
      makes DIR owner-only (0700) and writes "release-binding.json" (0600) naming the SHA-256 of PATH; the run is
      then started with RORIDUD_LIVE_PERF_QA_DIR=DIR
  live_performance.py verify --dir DIR --program PATH
      reads "played-samples.csv" and "performance-provenance.json" and prints one JSON report:
      {"ok": bool, "errors": [...], "rows": [{column: value}], "sample_count": n}
  live_performance.py samples --file CSV
      checks one samples file alone (the synthetic mode's campaign writes the same file) and prints the same report

Written from the export's and the recorder's documented formats, not from the program's code: every column,
empty field, flag and key is checked as the format states it.
"""
import argparse
import hashlib
import json
import os
import re
import stat
import sys
import unicodedata

HEADER = "kind,correlation_id,eos_ns,event_ns,first_sample_ns,barge_ns,muted_ns,semantic,truthful"
COLUMNS = HEADER.split(",")
BINDING = "release-binding.json"
SAMPLES = "played-samples.csv"
PROVENANCE = "performance-provenance.json"
PROVENANCE_KEYS = [
    "app_binary_sha256", "content_free", "ended_monotonic_ns", "evidence_tier", "input_surface", "process_id",
    "process_mode", "producer", "release_binding_sha256", "samples_sha256", "schema_version", "started_monotonic_ns",
]
# Which of the time columns each kind fills; the others stay empty.
FILLED = {
    "first_talk": {"eos_ns", "first_sample_ns"},
    "event": {"event_ns", "first_sample_ns"},
    "barge_in": {"barge_ns", "muted_ns"},
}
TIMES = ["eos_ns", "event_ns", "first_sample_ns", "barge_ns", "muted_ns"]
DIGITS = re.compile(r"[0-9]+")
DIGEST = re.compile(r"[0-9a-f]{64}")
MAX_U64 = (1 << 64) - 1


def file_digest(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            hasher.update(piece)
    return hasher.hexdigest()


def valid_correlation_id(text):
    if not 1 <= len(text.encode("utf-8")) <= 128:
        return False
    return all(unicodedata.category(c)[0] in "LMN" or c in "._:-" for c in text)


def owner_only_file(path, errors, name):
    info = os.lstat(path)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid() or stat.S_IMODE(info.st_mode) != 0o600 \
            or info.st_nlink != 1:
        errors.append(f"{name} is not an owner-only regular file of mode 0600")


def prepare(directory, program):
    os.makedirs(directory, mode=0o700, exist_ok=True)
    os.chmod(directory, 0o700)
    app = file_digest(program)
    # The runner's own name for this preparation: which build, bound under a label of its own.
    release = hashlib.sha256(("roridud.live-performance.release-binding.v1\x1f" + app).encode()).hexdigest()
    body = json.dumps({"schema_version": 2, "content_free": True, "app_binary_sha256": app,
                       "release_binding_sha256": release}, sort_keys=True, separators=(",", ":"))
    path = os.path.join(directory, BINDING)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "w") as handle:
        handle.write(body)
    os.chmod(path, 0o600)
    return {"app_binary_sha256": app, "release_binding_sha256": release}


def read_rows(text, errors):
    if "\r" in text:
        errors.append("the samples file holds a carriage return")
    lines = text.split("\n")
    if not text.endswith("\n"):
        errors.append("the samples file does not end with a line feed")
    lines = lines[:-1] if lines and lines[-1] == "" else lines
    if not lines or lines[0] != HEADER:
        errors.append("the samples file does not start with the header")
        return []
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        # No written field needs quoting, so a quote or a tenth field is a fault, not a quoted comma.
        fields = line.split(",")
        if '"' in line or len(fields) != len(COLUMNS):
            errors.append(f"line {number}: not nine plain fields")
            continue
        row = dict(zip(COLUMNS, fields))
        kind = row["kind"]
        if kind not in FILLED:
            errors.append(f"line {number}: unknown kind {kind!r}")
            continue
        if not valid_correlation_id(row["correlation_id"]):
            errors.append(f"line {number}: invalid correlation id")
        for column in TIMES:
            value = row[column]
            if column in FILLED[kind]:
                if DIGITS.fullmatch(value) is None or int(value) > MAX_U64:
                    errors.append(f"line {number}: {column} is not an unsigned 64-bit integer")
            elif value != "":
                errors.append(f"line {number}: {column} must be empty for {kind}")
        for column in ("semantic", "truthful"):
            if row[column] not in ("true", "false"):
                errors.append(f"line {number}: {column} is not a boolean")
        if kind == "event" and row["truthful"] != "true":
            errors.append(f"line {number}: an event row is truthful")
        if kind == "barge_in" and (row["semantic"], row["truthful"]) != ("true", "true"):
            errors.append(f"line {number}: a barge-in row has both flags true")
        start, end = {"first_talk": ("eos_ns", "first_sample_ns"), "event": ("event_ns", "first_sample_ns"),
                      "barge_in": ("barge_ns", "muted_ns")}[kind]
        if DIGITS.fullmatch(row[start]) and DIGITS.fullmatch(row[end]) and int(row[end]) < int(row[start]):
            errors.append(f"line {number}: {end} lies before {start}")
        rows.append(row)
    return rows


def verify(directory, program):
    errors = []
    binding_path = os.path.join(directory, BINDING)
    samples_path = os.path.join(directory, SAMPLES)
    provenance_path = os.path.join(directory, PROVENANCE)
    with open(binding_path, encoding="utf-8") as handle:
        binding = json.load(handle)
    rows = []
    if not os.path.exists(samples_path):
        errors.append("no samples file")
        samples = b""
    else:
        owner_only_file(samples_path, errors, SAMPLES)
        with open(samples_path, "rb") as handle:
            samples = handle.read()
        rows = read_rows(samples.decode("utf-8"), errors)
    if not os.path.exists(provenance_path):
        errors.append("no provenance document")
        return {"ok": False, "errors": errors, "rows": rows, "sample_count": len(rows)}
    owner_only_file(provenance_path, errors, PROVENANCE)
    with open(provenance_path, "rb") as handle:
        raw = handle.read()
    document = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
    keys = [key for key, _ in document]
    values = dict(document)
    if keys != PROVENANCE_KEYS:
        errors.append(f"provenance keys {keys}")
    # Compact, sorted, "/" as it is: the document is its own canonical form.
    canonical = json.dumps(values, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if raw != canonical:
        errors.append("the provenance document is not compact and sorted")
    expected = {
        "app_binary_sha256": file_digest(program),
        "content_free": True,
        "evidence_tier": "live_signed_app_observed",
        "input_surface": "physical_microphone",
        "process_mode": "normal",
        "producer": "signed_roridud_production_process",
        "release_binding_sha256": binding.get("release_binding_sha256"),
        "samples_sha256": hashlib.sha256(samples).hexdigest(),
        "schema_version": 2,
    }
    for key, value in expected.items():
        if values.get(key) != value or type(values.get(key)) is not type(value):
            errors.append(f"provenance {key} is {values.get(key)!r}")
    for key in ("ended_monotonic_ns", "started_monotonic_ns", "process_id"):
        if type(values.get(key)) is not int or values[key] < 0:
            errors.append(f"provenance {key} is not a non-negative integer")
    if not errors and values["started_monotonic_ns"] >= values["ended_monotonic_ns"]:
        errors.append("the provenance window is empty")
    for row in rows:
        for column in TIMES:
            if row[column] and not errors and not (
                    values["started_monotonic_ns"] <= int(row[column]) <= values["ended_monotonic_ns"]):
                errors.append(f"{row['kind']} {row['correlation_id']}: {column} outside the provenance window")
    return {"ok": not errors, "errors": errors, "rows": rows, "sample_count": len(rows)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["prepare", "verify", "samples"])
    parser.add_argument("--dir")
    parser.add_argument("--program")
    parser.add_argument("--file")
    arguments = parser.parse_args()
    if (arguments.action == "samples") != (arguments.file is not None) or \
            (arguments.action != "samples" and (arguments.dir is None or arguments.program is None)):
        parser.error("prepare and verify take --dir and --program; samples takes --file")
    try:
        if arguments.action == "samples":
            errors = []
            owner_only_file(arguments.file, errors, arguments.file)
            with open(arguments.file, "rb") as handle:
                rows = read_rows(handle.read().decode("utf-8"), errors)
            report = {"ok": not errors, "errors": errors, "rows": rows, "sample_count": len(rows)}
        elif arguments.action == "prepare":
            report = prepare(arguments.dir, arguments.program)
        else:
            report = verify(arguments.dir, arguments.program)
    except (OSError, ValueError) as error:
        print(json.dumps({"ok": False, "errors": [str(error)]}))
        return 2
    print(json.dumps(report, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
