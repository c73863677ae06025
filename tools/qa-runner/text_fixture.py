"""The observer campaign's text journeys, as the runner prepares them: the Debian applications that stand in for
the journeys' named targets, the runner's own process identity, the text fixture binding manifest, and the text
fixture application started as the runner's own child (in the runner's process group, so that the program under
test can prove it is the runner's).

  qa_runner.py text-fixture --fixture PATH --scenario ID:START_MS:END_MS ... [options]

The runner writes the binding into an owner-only directory (0700, the manifest 0600) beside an owner-only runtime
directory for the ready file, starts the stand-in application of each journey that is not the fixture's own, then
the fixture, waits for its ready file, and prints one line "runner " followed by a JSON report on standard error:
the manifest's path, the runner's identity as the manifest states it, the campaign, the schedule start, the
fixture's and the stand-ins' process ids. It then stays up, its children with it, until it is ended (SIGTERM or
SIGINT end the children first, each stand-in with every process it started).
"""
import ctypes
import datetime
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import observer_trace
import qa_format

BINDING_KIND = "roridud.observer-v2.text-fixture-binding"
READY_KIND = "roridud.observer-v2.text-fixture-ready"
MARKER = "Roridud signed observer text fixture."
READY_FILE = "text-fixture-ready.json"
BINDING_FILE = "text-fixture-binding.json"
# The fixture application's source, whose digest the binding carries beside its executable's.
FIXTURE_SOURCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "text-fixture", "main.cpp")

# scenario id: (target kind, the stand-in's desktop-file id, the command that starts the stand-in). The journeys
# were named after another platform's applications: mousepad stands in for both text-editor journeys, Debian's
# chromium (whose pages are accessible only when it is told so) for the browser one, and the fixture application,
# which has no desktop file, holds the targets of the last four.
TEXT_JOURNEYS = {
    "textedit-write": ("textedit", "org.xfce.mousepad", ["/usr/bin/mousepad", "--disable-server", "{document}.txt"]),
    "rich-text-write": ("rich_text", "org.xfce.mousepad", ["/usr/bin/mousepad", "--disable-server", "{document}.html"]),
    "chromium-write": ("chromium", "chromium",
                       ["/usr/bin/chromium", "--force-renderer-accessibility", "--no-first-run",
                        "--no-default-browser-check", "--password-store=basic", "--user-data-dir={profile}",
                        "data:text/html,<textarea autofocus aria-label=target></textarea>"]),
    "unsupported-target": ("unsupported", "", None),
    "secure-target": ("secure", "", None),
    "focus-drift": ("focus_drift", "", None),
    "clipboard-user-race": ("clipboard_race", "", None),
}
# How long the runner's children, and every process a stand-in started, get to end on SIGTERM before SIGKILL.
END_BOUND_SECONDS = 10
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def _prctl(option, value):
    ctypes.CDLL(None, use_errno=True).prctl(option, value)


def _stand_in_process():
    """Run in a stand-in between fork and exec: it leads a process group of its own, which the runner ends whole,
    and ends when the runner does."""
    os.setpgrp()
    _prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def runner_identity():
    """The runner as the binding names it: the launch manifest's runner record, so that one runner proves both,
    and its parent."""
    return dict(observer_trace.runner_identity(), parent_pid=os.getppid())


def parse_scenario(text):
    identifier, start, end = text.rsplit(":", 2)
    if identifier not in TEXT_JOURNEYS:
        raise ValueError("%s is not a text journey" % identifier)
    return identifier, int(start), int(end)


def binding_document(arguments, runner, fixture_digest, runtime, scenarios):
    return {
        "schema_version": 1,
        "kind": BINDING_KIND,
        "content_free": True,
        "campaign_id": arguments.campaign_id,
        "nonce": arguments.nonce,
        "scenario_plan_sha256": arguments.plan_digest,
        "expires_at": qa_format.internet_date_time(datetime.datetime.now(datetime.timezone.utc)
                                                 + datetime.timedelta(seconds=arguments.expires_in)),
        "runner": runner,
        "fixture_executable": os.path.abspath(arguments.fixture),
        "fixture_binary_sha256": fixture_digest,
        "fixture_source_sha256": qa_format.file_digest(FIXTURE_SOURCE),
        "runtime_directory": runtime,
        "ready_file": READY_FILE,
        "marker_sha256": qa_format.digest_hex(MARKER.encode("utf-8")),
        "scenarios": [{
            "scenario_id": identifier,
            "correlation_id": "%s-%s" % (arguments.campaign_id, identifier),
            "target_kind": TEXT_JOURNEYS[identifier][0],
            "expected_bundle_id_sha256": qa_format.digest_hex(TEXT_JOURNEYS[identifier][1].encode("utf-8")),
            "start_offset_ms": start,
            "end_offset_ms": end,
        } for identifier, start, end in scenarios],
    }


def read_ready(path, binding_bytes, binding, fixture_pid):
    """The ready file once it is there and says what the binding asks; None before."""
    try:
        facts = qa_format.owner_only_file_facts(path)
        with open(path, "rb") as ready:
            document = json.loads(ready.read())
    except (OSError, ValueError):
        return None
    if not facts["regular"] or facts["mode"] != "0600" or facts["links"] != 1 or not facts["owner_is_runner"]:
        return None
    expected = [scenario["scenario_id"] for scenario in binding["scenarios"]]
    if (document.get("kind") != READY_KIND or document.get("fixture_pid") != fixture_pid
            or document.get("binding_sha256") != qa_format.digest_hex(binding_bytes)
            or [scenario.get("scenario_id") for scenario in document.get("scenarios", [])] != expected):
        return None
    return document


def start_stand_ins(work, scenarios, children):
    """The stand-in application of each journey that writes into one, as this runner's children; their pids by
    scenario. Each leads a process group of its own, and the runner adopts whatever one leaves when its parent
    ends first (a browser's helpers, its crash handler in a session of its own), so that `end_all` can wait for
    every process a stand-in started."""
    _prctl(PR_SET_CHILD_SUBREAPER, 1)
    # Chromium makes its singleton folder in TMPDIR at each start and leaves it when it is ended: in the campaign's
    # folder, it goes with the folder. The socket's path in it must fit a socket address (107 bytes), so a campaign
    # folder too deep for that leaves the stand-ins the system's, where chromium can start.
    temporary = os.path.join(work, "tmp")
    if len(temporary + "/org.chromium.Chromium.XXXXXX/SingletonSocket") > 107:
        temporary = None
    else:
        os.mkdir(temporary, 0o700)
    targets = {}
    for identifier, _, _ in scenarios:
        command = TEXT_JOURNEYS[identifier][2]
        if command is None:
            continue
        document = os.path.join(work, identifier)
        profile = os.path.join(work, identifier + "-profile")
        command = [part.format(document=document, profile=profile) for part in command]
        if command[0] == "/usr/bin/chromium" and os.geteuid() == 0:
            # Chromium refuses to start as root with its sandbox, which needs user namespaces root has no use for.
            command.insert(1, "--no-sandbox")
        if command[0] == "/usr/bin/mousepad":
            with open(command[-1], "w") as text:
                text.write("")
        environment = dict(os.environ)
        if temporary is not None:
            environment["TMPDIR"] = temporary
        if command[0] == "/usr/bin/chromium":
            # Chromium joins the accessibility bus only where the desktop says an assistive tool runs.
            environment["GNOME_ACCESSIBILITY"] = "1"
        child = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=_stand_in_process)
        children.append(child)
        targets[identifier] = child.pid
    return targets


def start_fixture(fixture, manifest, schedule_start, targets, extra=()):
    """tools/text-fixture as the runner's own child, in the runner's process group: the program under test proves
    both."""
    command = [os.path.abspath(fixture), "--binding", manifest, "--schedule-start-ns", str(schedule_start)]
    for identifier, pid in targets.items():
        command += ["--target", "%s=%d" % (identifier, pid)]
    return subprocess.Popen(command + list(extra), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def end_all(children, groups=()):
    """Ends the runner's children completely, before anything removes the folders they write into. Each stand-in's
    process group (`groups`, the stand-ins' pids) gets SIGTERM, the fixture and what the runner adopts too; all of
    them are waited for until the groups are empty and the runner has no child left, for one bound, and whatever
    is left then gets SIGKILL."""
    groups = set(groups)
    known = {child.pid for child in children}
    for child in reversed(children):
        if child.pid in groups:
            _signal(os.killpg, child.pid, signal.SIGTERM)
        elif child.poll() is None:
            child.terminate()
    if _ended(children, groups, known, signal.SIGTERM):
        return
    for group in groups:
        _signal(os.killpg, group, signal.SIGKILL)
    for child in children:
        if child.poll() is None:
            child.kill()
    _ended(children, groups, known, signal.SIGKILL)


def _signal(send, target, number):
    try:
        send(target, number)
    except ProcessLookupError:
        pass


def _adopted(known):
    """The runner's children it did not start: what a stand-in's processes left when their parent ended."""
    found = set()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in known:
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                # The fields after the command name, which is in parentheses: the state, then the parent.
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    found.add(int(name))
        except (OSError, ValueError, IndexError):
            continue
    return found


def _ended(children, groups, known, number):
    """Whether, within one bound, the children have ended, every process of the groups too, and the runner has no
    child left. It reaps what it adopts meanwhile (an orphan's parent may end later than the orphan's own parent)
    and gives each of them `number` once."""
    deadline = time.monotonic() + END_BOUND_SECONDS
    for child in children:
        try:
            child.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return False
    signalled = set()
    while True:
        try:
            while True:
                reaped = os.waitpid(-1, os.WNOHANG)[0]
                if reaped == 0:
                    break
                signalled.discard(reaped)
            left = True
        except ChildProcessError:
            left = False
        for pid in _adopted(known) - signalled:
            _signal(os.kill, pid, number)
            signalled.add(pid)
        for group in groups:
            try:
                os.killpg(group, 0)
                left = True
            except ProcessLookupError:
                pass
        if not left:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def prepare_binding(arguments, work, scenarios):
    """The owner-only binding and runtime directories and the binding manifest; (manifest path, its bytes, the
    binding, the runtime directory, the runner record)."""
    binding_directory = os.path.join(work, "binding")
    runtime = os.path.join(work, "runtime")
    for directory in (binding_directory, runtime):
        os.mkdir(directory, 0o700)
        os.chmod(directory, 0o700)
    runner = runner_identity()
    binding = binding_document(arguments, runner, qa_format.file_digest(arguments.fixture), runtime, scenarios)
    binding_bytes = qa_format.compact_sorted(binding).encode("utf-8")
    manifest = os.path.join(binding_directory, BINDING_FILE)
    qa_format.write_owner_only(manifest, binding_bytes)
    return manifest, binding_bytes, binding, runtime, runner


def text_fixture(arguments):
    scenarios = [parse_scenario(text) for text in arguments.scenario]
    work = qa_format.make_campaign_directory(arguments.work_dir, "roridud-text-fixture-")
    schedule_start = arguments.schedule_start_ns or time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    manifest, binding_bytes, binding, runtime, runner = prepare_binding(arguments, work, scenarios)
    children = []

    def end_children(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        end_all(children, targets.values())
        sys.exit(0)

    targets = {}
    signal.signal(signal.SIGTERM, end_children)
    signal.signal(signal.SIGINT, end_children)
    targets.update(start_stand_ins(work, scenarios, children))
    fixture = start_fixture(arguments.fixture, manifest, schedule_start, targets)
    children.append(fixture)

    ready_path = os.path.join(runtime, READY_FILE)
    deadline = time.monotonic() + arguments.timeout
    ready = None
    while ready is None and time.monotonic() < deadline and fixture.poll() is None:
        ready = read_ready(ready_path, binding_bytes, binding, fixture.pid)
        if ready is None:
            time.sleep(0.05)
    report = {
        "ready": ready is not None,
        "manifest": manifest,
        "binding_sha256": qa_format.digest_hex(binding_bytes),
        "runtime_directory": runtime,
        "runner": runner,
        "campaign_id": arguments.campaign_id,
        "nonce": arguments.nonce,
        "scenario_plan_sha256": arguments.plan_digest,
        "schedule_start_monotonic_ns": str(schedule_start),
        "fixture_pid": fixture.pid,
        "targets": targets,
        "scenarios": binding["scenarios"],
    }
    print("runner " + json.dumps(report, sort_keys=True), file=sys.stderr, flush=True)
    if ready is None:
        end_children()
    while True:
        signal.pause()


class ObserverTextJourneys:
    """The text journeys of an observer launch, run by the launch's own runner: the binding and the stand-ins
    before the program starts; the fixture once the trace's first line names the schedule start. The program fixes
    the start when it records its launch lifecycle and stamps the first "qa.ready" line with that very reading,
    so that line is the one place the runner learns it; the fixture's ready file must then name it exactly."""

    def __init__(self, arguments, launch_manifest, scenarios, work):
        class Binding:
            fixture = arguments.text_fixture
            campaign_id = launch_manifest["campaign_id"]
            nonce = launch_manifest["nonce"]
            plan_digest = launch_manifest["scenario_plan_sha256"]
            expires_in = 900
        self.scenarios = scenarios
        self.fixture_path = arguments.text_fixture
        self.manifest, self.binding_bytes, self.binding, self.runtime, _ = prepare_binding(Binding, work, scenarios)
        self.children = []
        self.targets = start_stand_ins(work, scenarios, self.children)
        self.fixture = None
        self.schedule_start = None
        self.ready = None
        self.faults = []

    def environment(self):
        return {"RORIDUD_SIGNED_APP_OBSERVER_V2_TEXT_FIXTURE_BINDING": self.manifest}

    def advance(self, trace):
        """Called while the program runs: starts the fixture once the first line is there, then waits for its
        ready file. True once the fixture is ready (or can never be)."""
        if self.faults:
            return True
        if self.fixture is None:
            first = first_trace_line(trace)
            if first is None:
                return False
            if first.get("event") != "qa.ready" or first.get("scenario_id") != "campaign-binding" \
                    or not isinstance(first.get("monotonic_ns"), str) or not first["monotonic_ns"].isdigit():
                self.faults.append("the trace's first line is not the anchor's qa.ready with a stamp")
                return True
            self.schedule_start = int(first["monotonic_ns"])
            # A drift journey's user clicks elsewhere while the program prepares its write.
            extra = ["--drift-on-probe"] if any(item[0] == "focus-drift" for item in self.scenarios) else []
            self.fixture = start_fixture(self.fixture_path, self.manifest, self.schedule_start, self.targets, extra)
            self.children.append(self.fixture)
            print("text-fixture " + json.dumps({"fixture_pid": self.fixture.pid, "targets": self.targets},
                                                sort_keys=True), file=sys.stderr, flush=True)
        if self.ready is None:
            if self.fixture.poll() is not None:
                self.faults.append("the text fixture ended before it was ready")
                return True
            self.ready = read_ready(os.path.join(self.runtime, READY_FILE), self.binding_bytes, self.binding,
                                    self.fixture.pid)
            if self.ready is not None and self.ready.get("schedule_start_monotonic_ns") != str(self.schedule_start):
                self.faults.append("the ready file names another schedule start than the trace's first line")
        return self.ready is not None

    def end(self):
        end_all(self.children, self.targets.values())

    def report(self):
        return {"ready": self.ready is not None, "faults": self.faults,
                "schedule_start_monotonic_ns": None if self.schedule_start is None else str(self.schedule_start),
                "fixture_pid": None if self.fixture is None else self.fixture.pid, "targets": self.targets,
                "scenarios": self.binding["scenarios"]}


def first_trace_line(trace):
    try:
        with open(trace, "rb") as handle:
            data = handle.read(65536)
    except OSError:
        return None
    if b"\n" not in data:
        return None
    try:
        return json.loads(data.split(b"\n", 1)[0].decode("utf-8"))
    except ValueError:
        return {}


def observer_scenarios(texts, campaign_id):
    """The launch manifest's scenarios of the text journeys named ID:START_MS:END_MS, observed, of the target
    kinds and correlations the binding gives them."""
    scenarios = [parse_scenario(text) for text in texts]
    return scenarios, [{"scenario_id": identifier, "availability": "observed",
                        "correlation_id": "%s-%s" % (campaign_id, identifier), "target_kind": TEXT_JOURNEYS[identifier][0],
                        "start_offset_ms": start, "end_offset_ms": end, "allowed_source_classes": ["synthetic"]}
                       for identifier, start, end in scenarios]


def add_arguments(modes):
    mode = modes.add_parser("text-fixture", help="start the text fixture application with its binding")
    mode.add_argument("--fixture", required=True, help="the text fixture application's executable")
    mode.add_argument("--scenario", action="append", required=True, help="SCENARIO:START_MS:END_MS")
    mode.add_argument("--work-dir", default=None)
    mode.add_argument("--campaign-id", default="text-fixture-campaign")
    mode.add_argument("--nonce", default=hashlib.sha256(b"nonce").hexdigest())
    mode.add_argument("--plan-digest", default=hashlib.sha256(b"plan").hexdigest())
    mode.add_argument("--schedule-start-ns", type=int, default=0, help="CLOCK_MONOTONIC; now by default")
    mode.add_argument("--expires-in", type=float, default=900)
    mode.add_argument("--timeout", type=float, default=120)
