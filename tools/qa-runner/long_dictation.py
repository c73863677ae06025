#!/usr/bin/env python3
"""The outside runner's side of the long-form dictation export: it prepares the export's folder for one run of
the program in any mode, and afterwards checks what the run left there and what it logged about it.

  long_dictation.py prepare --dir DIR [--occupied]
      makes DIR owner-only (0700) and prints {"variable": NAME, "path": FILE}: the run is started with NAME=FILE.
      With --occupied a file of the runner's is put at FILE first (0600), which the program must leave alone.
  long_dictation.py verify --dir DIR --log LOG [--occupied] [--started-at SECONDS]
      reads the document at FILE and the run's log (its standard error) and prints one JSON report:
      {"ok": bool, "errors": [...], "document": {...} or null, "writer_lines": [...]}

Written from the export's documented contract, not from the program's code: the nine keys and their types, the
compact form with sorted keys and "/" as it is, the time of writing, the character count, the owner-only file
created once and never over a file already at the name, and the writer's log lines.
"""
import argparse
import datetime
import json
import os
import re
import sys
import unicodedata

import qa_format

VARIABLE = "RORIDUD_LONGFORM_QA_RESULT_EXPORT"
NAME = "longform-result.json"
SCHEMA = "roridud.longform-qa-result-export.v1"
# What the runner puts at the name before an occupied run: the program must neither replace nor change it.
PLACEHOLDER = b'{"placed_by":"qa-runner"}'
TYPES = {
    "schema": "string",
    "exported_at": "string",
    "raw_text": "string",
    "final_text": "string",
    "degraded": "boolean",
    "requires_confirmation": "boolean",
    "risk_flags": "array",
    "checkpoint_count": "unsigned",
    "final_characters": "unsigned",
}
ARMED = "长听写 QA 结果导出已在启动时武装（单次，owner-only）"
WRITTEN = "长听写 QA 结果已导出（单次已用尽，本进程不再导出）"
UNWRITABLE = "长听写 QA 结果导出失败：无法写入 owner-only 文件"
UNSERIALIZABLE = "长听写 QA 结果导出失败：文档无法序列化"
REFUSED_PATH = "长听写 QA 导出路径不合法，已保持关闭"
# The log's redaction drops the words after a failure's colon, so either failure may read this way instead.
FAILED_REDACTED = "长听写 QA 结果导出失败 [details redacted]"
WRITER_LINES = [WRITTEN, UNWRITABLE, UNSERIALIZABLE, FAILED_REDACTED]
# Full date, "T", full time, UTC; no fraction.
DATE_TIME = re.compile(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z")


def grapheme_count(text):
    """Extended grapheme clusters, to the extent the documents of a dictation need: CR LF is one, and combining
    marks, variation selectors, zero-width joiners with what they join, and emoji modifiers stay with the
    character before them."""
    count = 0
    previous = None
    joined = False
    for character in text:
        point = ord(character)
        extends = unicodedata.category(character) in ("Mn", "Me", "Mc") or 0xFE00 <= point <= 0xFE0F or \
            0x1F3FB <= point <= 0x1F3FF or point == 0x200D or 0xE0020 <= point <= 0xE007F
        if previous is None or not (extends or joined or (previous == "\r" and character == "\n")):
            count += 1
        joined = point == 0x200D
        previous = character
    return count


def prepare(directory, occupied):
    os.makedirs(directory, mode=0o700, exist_ok=True)
    os.chmod(directory, 0o700)
    path = os.path.join(os.path.realpath(directory), NAME)
    if occupied:
        qa_format.write_owner_only(path, PLACEHOLDER)
    return {"variable": VARIABLE, "path": path}


def occurrences(log, line):
    return log.count(line)


def check_document(raw, started_at, errors):
    pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda items: items)
    if not isinstance(pairs, list):
        errors.append("the document is not an object")
        return None
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        errors.append("a key is written twice")
    document = dict(pairs)
    errors += qa_format.check_key_types(
        {key: value for key, value in document.items() if TYPES.get(key) != "array"},
        {key: kind for key, kind in TYPES.items() if kind != "array"})
    flags = document.get("risk_flags")
    if not isinstance(flags, list) or not all(isinstance(flag, str) for flag in flags):
        errors.append("risk_flags is not an array of strings")
    if raw != qa_format.compact_sorted(document).encode("utf-8"):
        errors.append("the document is not compact with sorted keys and plain slashes")
    if document.get("schema") != SCHEMA:
        errors.append(f"schema is {document.get('schema')!r}")
    moment = DATE_TIME.fullmatch(document.get("exported_at", "") if isinstance(document.get("exported_at"), str)
                                 else "")
    if moment is None:
        errors.append(f"exported_at {document.get('exported_at')!r} is no internet date-time without a fraction")
    else:
        stamp = document["exported_at"].replace("Z", "+00:00")
        try:
            written = datetime.datetime.fromisoformat(stamp).timestamp()
        except ValueError:
            errors.append(f"exported_at {document['exported_at']} is no date")
        else:
            if started_at is not None and not started_at - 1 <= written <= datetime.datetime.now().timestamp() + 1:
                errors.append(f"exported_at {document['exported_at']} is outside the run")
    final = document.get("final_text")
    if isinstance(final, str):
        if not final:
            errors.append("final_text is empty: an empty assembly is never exported")
        if document.get("final_characters") != grapheme_count(final):
            errors.append(f"final_characters {document.get('final_characters')} for {grapheme_count(final)}")
    if isinstance(document.get("checkpoint_count"), int) and document["checkpoint_count"] < 1:
        errors.append("checkpoint_count is below one: no long dictation")
    return document


def verify(directory, log_path, occupied, started_at):
    errors = []
    path = os.path.join(os.path.realpath(directory), NAME)
    with open(log_path, encoding="utf-8", errors="replace") as handle:
        log = handle.read()
    writer_lines = [line for line in WRITER_LINES for _ in range(occurrences(log, line))]
    if occurrences(log, ARMED) != 1 or REFUSED_PATH in log:
        errors.append("the export was not armed once at start")
    entries = sorted(os.listdir(directory))
    if entries != [NAME]:
        errors.append(f"the folder holds {entries}")
    document = None
    if occupied:
        if writer_lines not in ([UNWRITABLE], [FAILED_REDACTED]):
            errors.append(f"the writer said {writer_lines} over a file already at the name")
        if os.path.exists(path):
            with open(path, "rb") as handle:
                if handle.read() != PLACEHOLDER:
                    errors.append("the file already at the name was changed")
    elif not os.path.lexists(path):
        errors.append("no document")
    else:
        facts = qa_format.owner_only_file_facts(path)
        if not facts["regular"] or facts["mode"] != "0600" or not facts["owner_is_runner"] or facts["links"] != 1:
            errors.append(f"the document is not an owner-only file: {facts}")
        with open(path, "rb") as handle:
            raw = handle.read()
        document = check_document(raw, started_at, errors)
        if writer_lines != [WRITTEN]:
            errors.append(f"the writer said {writer_lines}")
    return {"ok": not errors, "errors": errors, "document": document, "writer_lines": writer_lines}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["prepare", "verify"])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--log")
    parser.add_argument("--occupied", action="store_true")
    parser.add_argument("--started-at", type=float)
    arguments = parser.parse_args()
    if arguments.action == "verify" and arguments.log is None:
        parser.error("verify takes --log")
    try:
        if arguments.action == "prepare":
            report = prepare(arguments.dir, arguments.occupied)
        else:
            report = verify(arguments.dir, arguments.log, arguments.occupied, arguments.started_at)
    except (OSError, ValueError) as error:
        print(json.dumps({"ok": False, "errors": [str(error)]}))
        return 2
    print(json.dumps(report, sort_keys=True, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
