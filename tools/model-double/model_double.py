#!/usr/bin/env python3
"""A loopback model service for the coding agents' tests, and the refusing proxy that keeps them offline.

The coding agents under test speak to a model over HTTP with server-sent events. This double answers in the
public shape of the two APIs they use, from a script of turns, so a test decides what the "model" says:

  model_double.py responses --script turns.json --log requests.jsonl   (POST /v1/responses)
  model_double.py messages  --script turns.json --log requests.jsonl   (POST /v1/messages)
  model_double.py proxy --log attempts.log   (answers every request, CONNECT included, with 403 and logs it)

Each prints "listening PORT" on its first line of output once it accepts connections (pass --port 0, the
default, for a free port). The script is a JSON list of turns; each request takes the next turn and the last one
is repeated once the list is used up. A turn is one of:

  {"text": "an answer", "chunks": 3}              the answer streamed as text deltas (chunks: how many)
  {"tool": "shell", "arguments": {"command": ["ls"]}, "call_id": "call_1"}   a function call / tool use
  {"status": 500, "body": "..."}                   an error answer (with no retry asked of the client)
  {"delay_ms": 200, ...}                           any turn may first wait, e.g. to keep a turn running

Every request's path and JSON body are appended to the log as one JSON line, so a test can read what was sent.
"""

import argparse
import itertools
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.turns = json.load(f)
        if not isinstance(self.turns, list) or not self.turns:
            raise SystemExit("model_double: the script must be a non-empty JSON list of turns")
        self.lock = threading.Lock()
        self.next = 0

    def take(self):
        with self.lock:
            turn = self.turns[min(self.next, len(self.turns) - 1)]
            self.next += 1
            return turn


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
            f.flush()


def split_text(text, chunks):
    chunks = max(1, min(int(chunks), max(1, len(text))))
    size = -(-len(text) // chunks)
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


_ids = itertools.count(1)


def next_id(prefix):
    return f"{prefix}_{next(_ids):06d}"


def responses_events(turn, request):
    """The event stream of POST /v1/responses (stream: true)."""
    response_id = next_id("resp")
    model = request.get("model", "double")
    base = {"id": response_id, "object": "response", "created_at": int(time.time()), "model": model,
            "status": "in_progress", "output": []}
    yield "response.created", {"type": "response.created", "response": base}
    yield "response.in_progress", {"type": "response.in_progress", "response": base}
    if "tool" in turn:
        item = {"type": "function_call", "id": next_id("fc"), "call_id": turn.get("call_id", next_id("call")),
                "name": turn["tool"], "arguments": "", "status": "in_progress"}
        arguments = json.dumps(turn.get("arguments", {}))
        yield "response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": item}
        yield "response.function_call_arguments.delta", {
            "type": "response.function_call_arguments.delta", "item_id": item["id"], "output_index": 0,
            "delta": arguments}
        yield "response.function_call_arguments.done", {
            "type": "response.function_call_arguments.done", "item_id": item["id"], "output_index": 0,
            "arguments": arguments}
        done = dict(item, arguments=arguments, status="completed")
    else:
        text = turn.get("text", "")
        item = {"type": "message", "id": next_id("msg"), "role": "assistant", "status": "in_progress", "content": []}
        # The output item must be announced before its deltas, or the client drops the text.
        yield "response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": item}
        part = {"type": "output_text", "text": "", "annotations": []}
        yield "response.content_part.added", {"type": "response.content_part.added", "item_id": item["id"],
                                               "output_index": 0, "content_index": 0, "part": part}
        for piece in split_text(text, turn.get("chunks", 1)):
            yield "response.output_text.delta", {"type": "response.output_text.delta", "item_id": item["id"],
                                                 "output_index": 0, "content_index": 0, "delta": piece}
        yield "response.output_text.done", {"type": "response.output_text.done", "item_id": item["id"],
                                            "output_index": 0, "content_index": 0, "text": text}
        part = dict(part, text=text)
        yield "response.content_part.done", {"type": "response.content_part.done", "item_id": item["id"],
                                             "output_index": 0, "content_index": 0, "part": part}
        done = dict(item, status="completed", content=[part])
    yield "response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": done}
    usage = {"input_tokens": 1, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 1,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 2}
    yield "response.completed", {"type": "response.completed",
                                 "response": dict(base, status="completed", output=[done], usage=usage)}


def messages_events(turn, request):
    """The event stream of POST /v1/messages (stream: true)."""
    message = {"id": next_id("msg"), "type": "message", "role": "assistant", "model": request.get("model", "double"),
               "content": [], "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 1, "output_tokens": 1}}
    yield "message_start", {"type": "message_start", "message": message}
    if "tool" in turn:
        block = {"type": "tool_use", "id": turn.get("call_id", next_id("toolu")), "name": turn["tool"], "input": {}}
        yield "content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "input_json_delta",
                                                "partial_json": json.dumps(turn.get("arguments", {}))}}
        stop_reason = "tool_use"
    else:
        yield "content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}}
        for piece in split_text(turn.get("text", ""), turn.get("chunks", 1)):
            yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                          "delta": {"type": "text_delta", "text": piece}}
        stop_reason = "end_turn"
    yield "content_block_stop", {"type": "content_block_stop", "index": 0}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                            "usage": {"output_tokens": 1}}
    yield "message_stop", {"type": "message_stop"}


def model_handler(api, script, log):
    path = "/v1/responses" if api == "responses" else "/v1/messages"
    events = responses_events if api == "responses" else messages_events

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def reply(self, status, body, extra=()):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            log.write({"method": "GET", "path": self.path})
            if self.path.split("?")[0].endswith("/models"):
                self.reply(200, {"data": [], "models": [], "object": "list"})
            else:
                self.reply(404, {"error": {"type": "not_found", "message": self.path}})

        def do_HEAD(self):
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                request = json.loads(raw or b"{}")
            except ValueError:
                request = {"unparsed": raw.decode("utf-8", "replace")}
            log.write({"method": "POST", "path": self.path, "body": request})
            if self.path.split("?")[0] != path:
                # Side requests (token counting and the like) get a plain answer, never a turn of the script.
                self.reply(200, {"input_tokens": 1} if "count_tokens" in self.path else {})
                return
            turn = script.take()
            if turn.get("delay_ms"):
                time.sleep(turn["delay_ms"] / 1000)
            if "status" in turn:
                self.reply(int(turn["status"]), {"type": "error", "error": {"type": "api_error",
                                                                             "message": turn.get("body", "")}},
                           extra=[("x-should-retry", "false")])
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for name, data in events(turn, request):
                    self.wfile.write(f"event: {name}\ndata: {json.dumps(data, ensure_ascii=False)}\n\n".encode())
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


def proxy_handler(log):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def refuse(self):
            log.write({"method": self.command, "target": self.path})
            body = b"refused: the tests stay on this machine\n"
            self.send_response(403)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        do_CONNECT = do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = refuse

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["responses", "messages", "proxy"])
    parser.add_argument("--script")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    log = Log(args.log)
    if args.mode == "proxy":
        handler = proxy_handler(log)
    else:
        if not args.script:
            parser.error("--script is required for a model")
        handler = model_handler(args.mode, Script(args.script), log)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.daemon_threads = True
    print(f"listening {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
