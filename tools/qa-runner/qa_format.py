"""The forms the QA documents share, as the outside runner reads and writes them: bare lower-case SHA-256, the
unit-separator identity digests with their fixed labels, internet date-times, whole-value patterns, and the
owner-only files of a campaign directory. The labels are the program's own (src/qa/QAIdentityLabels.hpp)."""
import datetime
import hashlib
import json
import os
import re
import stat

LABELS = {
    "response_envelope_identity": "roridud.response.envelope.identity.v1",
    "resource_source_boundary": "roridud.qa.resource.source.boundary.v1",
    "resource_receipt_genesis": "roridud.qa.receipt.genesis.v1",
    "resource_segment_key": "roridud.qa.resource.segments.key.v1",
}
DIGEST = re.compile(r"[a-f0-9]{64}")


def digest_hex(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def identity_digest(label, *texts):
    return digest_hex("\x1f".join((label,) + texts))


def file_digest(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            hasher.update(piece)
    return hasher.hexdigest()


def is_digest(value):
    return isinstance(value, str) and DIGEST.fullmatch(value) is not None


def matches_whole(pattern, value):
    return isinstance(value, str) and re.fullmatch(pattern, value) is not None


def internet_date_time(moment):
    """UTC, seconds, "Z", no fraction."""
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def compact_sorted(document, escape_slashes=False):
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("/", "\\/") if escape_slashes else text


def make_campaign_directory(parent, prefix):
    """A fresh directory of the effective user with mode exactly 0700."""
    import tempfile
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chmod(path, 0o700)
    return path


def write_owner_only(path, data):
    """Created exclusively, never through a link, mode 0600, synced."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(descriptor, 0o600)
        view = memoryview(data)
        while view:
            view = view[os.write(descriptor, view):]
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def owner_only_file_facts(path):
    """What the runner demands of every output before it reads it: a regular file of this user, one link,
    mode 0600, reached without a link."""
    status = os.lstat(path)
    return {
        "regular": stat.S_ISREG(status.st_mode),
        "mode": "%04o" % stat.S_IMODE(status.st_mode),
        "owner_is_runner": status.st_uid == os.geteuid(),
        "links": status.st_nlink,
        "size": status.st_size,
    }


def check_key_types(document, types):
    """The faults of a flat document against a key-to-type table (exact key set, each value of its type)."""
    faults = []
    if not isinstance(document, dict):
        return ["not an object"]
    missing = sorted(set(types) - set(document))
    extra = sorted(set(document) - set(types))
    faults += ["missing key %s" % key for key in missing] + ["unexpected key %s" % key for key in extra]
    for key, kind in types.items():
        if key not in document:
            continue
        value = document[key]
        ok = {
            "string": isinstance(value, str),
            "boolean": isinstance(value, bool),
            "integer": isinstance(value, int) and not isinstance(value, bool),
            "unsigned": isinstance(value, int) and not isinstance(value, bool) and value >= 0,
            "digest": is_digest(value),
            "digest_or_empty": value == "" or is_digest(value),
        }[kind]
        if not ok:
            faults.append("%s is not %s" % (key, kind))
    return faults
