#!/usr/bin/python3
"""An independent oracle for the MCP connection policy's canonical JSON and digests.

It shares no code with the C++ implementation and uses only json, hashlib, os and stat. The canonical text is
written here by hand: no white space; object members in ascending order of their keys' code points; strings
with the short escapes \\" \\\\ \\b \\f \\n \\r \\t, other controls below U+0020 as \\u00xx in lower case, "/" as it
is and every other character as its UTF-8 bytes; every number a double (the policy's values are JSON values, whose
numbers are doubles), written with the shortest digits that read back: zero as "0" (negative zero "-0"), plain
decimals from 1e-4 to 2^53 with no ".0" on a whole number, otherwise d[.ddd]e(+|-)XX with at least two exponent
digits. SHA-256 comes from hashlib, as 64 lower-case hexadecimal digits.

Modes:
- no arguments: one JSON document of fixtures: "canonical" (an input JSON text, its canonical text and digest),
  "literal_arguments" (argument texts and their literal digests), "records" (a valid stdio and a valid HTTP
  connection record, with their sink identity digests), "sink" (the sink digests of both with everything else
  left out) and "memory_write_arguments" (memory mutations in their camelCase record form, the "arguments" object
  of the memory.write.v1 tools/call built from each, its canonical text and digest);
- file PATH: the content digest, the durable identity digest and the bound identity digest of a regular file, read
  through os.stat without following a link ("device" is st_dev, the unsigned 64-bit number, in decimal);
- directory PATH: the directory identity digest;
- review --server-identity ID [--cwd DIR] PROGRAM [ARG...] | review --server-identity ID --endpoint URL
  [--auth-ref NAME]: what `roridud --mcp-digest` with the same arguments must print (as JSON, compared parsed),
  for a script with its interpreter ("#!/ABSOLUTE [ARG]" canonicalized, "#!/usr/bin/env NAME" as the first
  native (ELF) program of that name on $PATH) and that interpreter's content digest.
"""

import hashlib
import json
import os
import stat
import sys

SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def write_string(text):
    out = ['"']
    for ch in text:
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_number(number):
    number = float(number)
    if number != number or number in (float("inf"), float("-inf")):
        raise ValueError("not finite")
    if number == 0:
        return "-0" if str(number).startswith("-") else "0"
    sign = "-" if number < 0 else ""
    # repr gives the shortest digits that read back; take them apart into digits and a decimal exponent.
    text = repr(abs(number))
    mantissa, _, exponent_text = text.partition("e")
    exponent = int(exponent_text) if exponent_text else 0
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    point = len(whole) + exponent  # digits before the decimal point when written out
    if whole.strip("0") == "":
        point -= len(whole + fraction) - len((whole + fraction).lstrip("0"))
    digits = digits.rstrip("0") or "0"
    scientific_exponent = point - 1
    if scientific_exponent < -4 or abs(number) > 2 ** 53:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return "%s%se%s%02d" % (sign, body, "-" if scientific_exponent < 0 else "+", abs(scientific_exponent))
    if scientific_exponent < 0:
        return sign + "0." + "0" * (-scientific_exponent - 1) + digits
    if len(digits) <= point:
        return sign + digits + "0" * (point - len(digits))
    return sign + digits[:point] + "." + digits[point:]


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return write_number(value)
    if isinstance(value, str):
        return write_string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(element) for element in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(write_string(key) + ":" + canonical(value[key]) for key in sorted(value)) + "}"
    raise TypeError(type(value))


def digest(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


def content_sha256(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def file_digests(path):
    status = os.stat(path, follow_symlinks=False)
    if not stat.S_ISREG(status.st_mode) or status.st_size == 0:
        raise ValueError("not a non-empty regular file: " + path)
    content = content_sha256(path)
    durable = {"kind": "file", "content_sha256": content, "device": str(status.st_dev), "inode": str(status.st_ino),
               "owner": str(status.st_uid), "group": str(status.st_gid), "mode": str(status.st_mode),
               "size": str(status.st_size), "mtime_ns": str(status.st_mtime_ns), "ctime_ns": str(status.st_ctime_ns)}
    bound = {"content_sha256": content, "device": str(status.st_dev), "group": str(status.st_gid),
             "inode": str(status.st_ino), "mode": str(status.st_mode & 0o7777), "owner": str(status.st_uid)}
    return {"content_sha256": content, "durable_identity_sha256": digest(durable),
            "bound_identity_sha256": digest(bound)}


def directory_digest(path):
    status = os.stat(path, follow_symlinks=False)
    if not stat.S_ISDIR(status.st_mode):
        raise ValueError("not a directory: " + path)
    return digest({"path": path, "device": str(status.st_dev), "inode": str(status.st_ino)})


def literal_digest(argument):
    return digest({"literal_argument": argument})


def sink_digest(binding):
    record = {key: binding.get(key) for key in (
        "transport", "server_identity", "endpoint", "auth_ref", "executable_path", "executable_digest_sha256",
        "executable_identity_sha256", "launch_cwd", "launch_cwd_identity_sha256")}
    for key in ("launch_arguments", "launch_argument_digests_sha256", "launch_argument_identity_digests_sha256"):
        record[key] = binding.get(key) or []
    return digest(record)


def argument_digests(arguments, cwd):
    contents, identities = [], []
    for argument in arguments:
        path = argument if argument.startswith("/") else os.path.join(cwd, argument)
        if not argument.startswith("/") and not os.path.lexists(path):
            contents.append(literal_digest(argument))
            identities.append(literal_digest(argument))
            continue
        found = file_digests(path)
        contents.append(found["content_sha256"] if argument.startswith("/") else found["bound_identity_sha256"])
        identities.append(found["durable_identity_sha256"])
    return contents, identities


ELF_MAGIC = b"\x7fELF"


def native_program(path):
    with open(path, "rb") as handle:
        return handle.read(4) == ELF_MAGIC


def resolve_from_path(name):
    """The first native program of that name on $PATH, by its canonical path; relative entries are skipped."""
    for entry in os.environ.get("PATH", "").split(":"):
        if not entry.startswith("/"):
            continue
        candidate = "/" + name if entry == "/" else entry + "/" + name
        if os.access(candidate, os.X_OK):
            canonical = os.path.realpath(candidate)
            if os.path.isfile(canonical) and native_program(canonical):
                return canonical
    return None


def reviewed_interpreter(program):
    """A script's interpreter as "#!/ABSOLUTE [ARG]" or "#!/usr/bin/env NAME" names it, or None for a program."""
    with open(program, "rb") as handle:
        head = handle.read(4096)
    if not head.startswith(b"#!"):
        return None
    line = head.split(b"\n")[0].split(b"\r")[0].decode("utf-8")[2:]
    pieces = line.split()
    if pieces[0] == "/usr/bin/env":
        path = resolve_from_path(pieces[1])
    else:
        path = os.path.realpath(pieces[0])
    return {"interpreter_path": path, "interpreter_digest_sha256": content_sha256(path)}


def review(arguments):
    options = {}
    while arguments and arguments[0] in ("--server-identity", "--cwd", "--endpoint", "--auth-ref"):
        options[arguments[0]] = arguments[1]
        arguments = arguments[2:]
    if "--endpoint" in options:
        binding = {"transport": "streamable_http", "server_identity": options["--server-identity"],
                   "endpoint": options["--endpoint"]}
        if "--auth-ref" in options:
            binding["auth_ref"] = options["--auth-ref"]
    else:
        program, launch_arguments = arguments[0], arguments[1:]
        cwd = options.get("--cwd", os.getcwd())
        executable = file_digests(program)
        contents, identities = argument_digests(launch_arguments, cwd)
        binding = {"transport": "stdio", "server_identity": options["--server-identity"],
                   "executable_path": program, "executable_digest_sha256": executable["content_sha256"],
                   "executable_identity_sha256": executable["durable_identity_sha256"],
                   "launch_arguments": launch_arguments, "launch_argument_digests_sha256": contents,
                   "launch_argument_identity_digests_sha256": identities, "launch_cwd": cwd,
                   "launch_cwd_identity_sha256": directory_digest(cwd)}
        interpreter = reviewed_interpreter(program)
        if interpreter:
            binding.update(interpreter)
    binding["sink_identity_digest_sha256"] = sink_digest(binding)
    return binding


CANONICAL_INPUTS = [
    "{}",
    '{"b":1,"a":2}',
    '{"path":"/usr/bin/node","url":"https://example.com/a/b"}',
    '{"z":[1,2.5,-3,0,-0.0,true,false,null],"A":"upper","a":"lower","_":"under","1":"digit"}',
    '{"\\u00e9":"e-acute","e":"plain","\\u4e2d":"han","\\ud83d\\ude00":"astral","\\uffff":"last of the BMP"}',
    '["quote \\" backslash \\\\ controls \\b\\f\\n\\r\\t \\u0001 \\u001f del \\u007f line sep \\u2028"]',
    '[0.1,0.0001,0.00001,1e-7,123.456,1e21,1.5e300,-2.5e-8,9007199254740992,9007199254740993,1e16,12345678901234567890]',
    '[1.0,100,2e2,-1e2,0.5e1,4503599627370496.5,3.141592653589793,-0.0001]',
    '{"type":"object","properties":{"query":{"type":"string","maxLength":1024},"top_k":{"type":"integer",'
    '"minimum":1,"maximum":16}},"required":["query"],"additionalProperties":false}',
]

LITERAL_ARGUMENTS = ["--stdio", "server.js", "--root=/srv/data", "名前", "a b"]


def record_fixtures():
    fake = lambda label: hashlib.sha256(label.encode()).hexdigest()
    search_grant = {"grant_id": "search-1", "role": "context.search.v1", "primitive": "tool",
                    "capability_name": "search_notes", "input_schema_digest": fake("in"),
                    "output_schema_digest": fake("out"), "effect_class": "read", "namespaces": ["notes"],
                    "scopes": ["personal"], "permits_remote_egress": True, "revocation_generation": 7,
                    "server_generation": 3}
    stdio = {"connection_id": "notes-stdio", "source_id": "mcp.notes", "adapter": "2025-11-25", "transport": "stdio",
             "server_identity": "Notes Server 1.0", "trust_basis": "user_installed",
             "executable_path": "/opt/notes/bin/notes-mcp", "executable_digest_sha256": fake("exe"),
             "executable_identity_sha256": fake("exe-identity"), "launch_arguments": ["--stdio", "config.json"],
             "launch_argument_digests_sha256": [fake("a0"), fake("a1")],
             "launch_argument_identity_digests_sha256": [fake("i0"), fake("i1")], "launch_cwd": "/opt/notes",
             "launch_cwd_identity_sha256": fake("cwd"), "enabled": True, "revocation_generation": 7,
             "grants": [search_grant]}
    http = {"connection_id": "memory-http", "source_id": "mcp.memory", "adapter": "2025-11-25",
            "transport": "streamable_http", "server_identity": "Memory Service", "trust_basis": "organization_managed",
            "endpoint": "https://memory.example.com/mcp", "auth_ref": "memory-token", "enabled": True,
            "revocation_generation": 18446744073709551615,
            "grants": [{"grant_id": "write-1", "role": "memory.write.v1", "primitive": "tool",
                        "capability_name": "upsert_memory", "input_schema_digest": fake("w-in"),
                        "output_schema_digest": fake("w-out"), "effect_class": "write",
                        "namespaces": ["self", "team"], "scopes": ["personal", "project"],
                        "permits_remote_egress": True, "revocation_generation": 18446744073709551615,
                        "server_generation": 1,
                        "companion_capabilities": [
                            {"capability_name": "forget_memory", "input_schema_digest": fake("d-in"),
                             "output_schema_digest": fake("d-out"), "effect_class": "delete",
                             "permits_remote_egress": True},
                            {"capability_name": "reconcile_memory", "input_schema_digest": fake("r-in"),
                             "output_schema_digest": fake("r-out"), "effect_class": "read",
                             "permits_remote_egress": False}]}]}
    for record in (stdio, http):
        record["sink_identity_digest_sha256"] = sink_digest(record)
    return {"stdio": stdio, "http": http}


# The mutation record's camelCase keys and the wire key each one becomes; "kind" becomes "operation".
WIRE_KEYS = [("idempotencyKey", "idempotency_key"), ("exactDigest", "exact_digest"), ("recordID", "record_id"),
             ("content", "content"), ("namespace", "namespace"), ("memoryScope", "scope"),
             ("retentionDisclosure", "retention"), ("remoteEgress", "remote_egress"),
             ("originatingTurnID", "origin_turn_id")]


def wire_arguments(mutation):
    """Always the ten keys: a field the mutation leaves out is null, never a missing key."""
    arguments = {wire: mutation.get(key) for key, wire in WIRE_KEYS}
    arguments["operation"] = "forget" if mutation["kind"] == "forget" else "upsert"
    return arguments


def mutation_fixtures():
    exact = hashlib.sha256(b"proposal").hexdigest()
    base = {"idempotencyKey": "proposal-1:commit", "kind": "upsert", "exactDigest": exact}
    full = dict(base, recordID="rec-7", content="Prefers tea / no sugar, \"strong\"\n\u00e9t\u00e9 \u2014 \U0001F375",
                namespace="self", memoryScope="personal", retentionDisclosure="Kept until you forget it.",
                remoteEgress="remote_write", originatingTurnID="turn-42")
    mutations = [
        base,
        full,
        dict(full, retentionDisclosure="Kept for 30 days."),
        dict(base, content=""),
        dict(base, kind="forget", recordID="rec-7"),
        dict(base, memoryScope="company", remoteEgress="none", namespace="team/alpha"),
    ]
    cases = []
    for mutation in mutations:
        arguments = wire_arguments(mutation)
        cases.append({"mutation": mutation, "arguments": arguments, "canonical": canonical(arguments),
                      "sha256": digest(arguments)})
    return cases


def fixtures():
    canonical_cases = []
    for text in CANONICAL_INPUTS:
        value = json.loads(text)
        canonical_cases.append({"input": text, "canonical": canonical(value), "sha256": digest(value)})
    return {
        "canonical": canonical_cases,
        "literal_arguments": [{"argument": a, "sha256": literal_digest(a)} for a in LITERAL_ARGUMENTS],
        "records": record_fixtures(),
        "sink": {"http_bare": sink_digest({"transport": "streamable_http", "server_identity": "s",
                                           "endpoint": "http://localhost:3001/mcp"})},
        "memory_write_arguments": mutation_fixtures(),
    }


def main(arguments):
    if not arguments:
        result = fixtures()
    elif arguments[0] == "file":
        result = file_digests(arguments[1])
    elif arguments[0] == "directory":
        result = {"directory_identity_sha256": directory_digest(arguments[1])}
    elif arguments[0] == "review":
        result = review(arguments[1:])
    else:
        raise SystemExit("unknown mode " + arguments[0])
    sys.stdout.write(json.dumps(result, ensure_ascii=False, sort_keys=True, indent=1))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv[1:])
