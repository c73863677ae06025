#!/usr/bin/env node
// A small MCP server of ours on the official TypeScript SDK, for the MCP client's tests and benchmarks. It serves
// the three typed tools the client calls under one-shot authorizations over standard input and output:
//   "context.search.v1"   {query, top_k?, data_classes?, query_embedding?}: hits for the query from a fixed note
//                         list, also as structured "results" (record_id, text, citation, data_class "notes",
//                         or the class "--data-class=NAME" names) for the data classes asked for
//   "memory.write.v1"     the ten memory write arguments: commits an upsert or a forget once per idempotency key;
//                         a write whose content starts with "fault:exit-after-commit" ends the process once the
//                         commit is kept, without answering
//   "memory.reconcile.v1" {operation: "reconcile", target_operation, idempotency_key, exact_digest, record_id}:
//                         "effect_status" "committed" with the write's receipt, or "pending"
// and can be told to misbehave by a search whose query starts with "fault:" (see `faults` below).
// A SIGUSR2 changes the search tool's input schema (it gains an optional "since"), as an update of a server
// would; the SDK then tells a connected client that the tool list changed.
// With "--slow-listing-while=PATH" it answers "tools/list" three seconds late while PATH exists (a server busy for a
// moment). With "--state=PATH" its commits outlive it: they are read from that JSON file at start and written to it (and
// flushed to disk) before a write is answered, together with how many writes each idempotency key received.
//
// It is launched the way the client launches every reviewed script: its own text arrives as a private snapshot
// named /dev/fd/3, so nothing resolves next to it. The SDK is found from the working directory, which is the
// folder scripts/install-agents installed @modelcontextprotocol/sdk into.
"use strict";

const path = require("node:path");
const { spawn } = require("node:child_process");
const { createRequire } = require("node:module");

const fromInstall = createRequire(path.join(process.cwd(), "server.cjs"));
const { McpServer } = fromInstall("@modelcontextprotocol/sdk/server/mcp.js");
const { StdioServerTransport } = fromInstall("@modelcontextprotocol/sdk/server/stdio.js");
const z = fromInstall("zod");

const notes = [
  { id: "note-1", text: "The release train leaves on Thursday." },
  { id: "note-2", text: "Lunch with Mei on Friday at noon." },
  { id: "note-3", text: "The staging database is rebuilt every night." },
];
// The class the notes are kept as: a program's own questions ask for its classes ("fact" for a voice turn).
const noteClass =
  process.argv.slice(2).find((argument) => argument.startsWith("--data-class="))?.slice("--data-class=".length) ??
  "notes";
const committed = new Map(); // idempotency key -> receipt
const writeCounts = new Map(); // idempotency key -> writes received
const fs = require("node:fs");
const statePath = process.argv.slice(2).find((argument) => argument.startsWith("--state="))?.slice("--state=".length);
if (statePath !== undefined && fs.existsSync(statePath)) {
  const state = JSON.parse(fs.readFileSync(statePath, "utf8"));
  for (const [key, receipt] of Object.entries(state.committed)) committed.set(key, receipt);
  for (const [key, count] of Object.entries(state.writes)) writeCounts.set(key, count);
}
function keepState() {
  if (statePath === undefined) return;
  const text = JSON.stringify({ committed: Object.fromEntries(committed), writes: Object.fromEntries(writeCounts) });
  const temporary = `${statePath}.tmp`;
  const descriptor = fs.openSync(temporary, "w");
  fs.writeSync(descriptor, text);
  fs.fsyncSync(descriptor);
  fs.closeSync(descriptor);
  fs.renameSync(temporary, statePath);
}

// The faults a search can ask for, applied to its own answer: how the answer line is sent.
const answerFaults = new Map(); // request id -> fault name
const faults = {
  // Answers after the given number of milliseconds.
  delay: async (argument) => new Promise((resolve) => setTimeout(resolve, Number(argument) || 0)),
  // Answers with an id the client never issued.
  "wrong-id": (argument, requestId) => void answerFaults.set(requestId, "wrong-id"),
  // Answers twice.
  duplicate: (argument, requestId) => void answerFaults.set(requestId, "duplicate"),
  // Writes a line that is not JSON before its answer.
  "broken-frame": (argument, requestId) => void answerFaults.set(requestId, "broken-frame"),
  // Answers with a line of more than 1 MiB.
  oversized: (argument, requestId) => void answerFaults.set(requestId, "oversized"),
  // Answers with the given text as its detail, exactly as it came (raw line separators included).
  echo: (argument) => argument,
  // Ends the process instead of answering.
  exit: () => process.exit(3),
  // From now on survives SIGTERM (only SIGKILL ends it).
  "ignore-sigterm": () => void process.on("SIGTERM", () => {}),
  // Starts a process of its own that outlives it unless its whole process group is ended.
  grandchild: () => {
    const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { stdio: "ignore" });
    child.unref();
    return `grandchild ${child.pid}`;
  },
};

function searchInputShape() {
  return {
    query: z.string(),
    top_k: z.number().optional(),
    data_classes: z.array(z.string()).optional(),
    query_embedding: z.array(z.number()).optional(),
  };
}

// Every session's server (one over standard input and output, one per session over HTTP) serves the same tools
// over the same notes and commits.
const searchTools = [];
function makeServer() {
  const server = new McpServer({ name: "roridud-test-server", version: "1.0.0" });

  const searchResult = z
    .object({ record_id: z.string(), text: z.string(), citation: z.string(), data_class: z.string() })
    .passthrough();
  const searchInput = searchInputShape();
  const searchTool = server.registerTool(
    "context.search.v1",
    {
      description: "Searches the notes.",
      inputSchema: searchInput,
      outputSchema: { results: z.array(searchResult) },
    },
    async ({ query, top_k: topK, data_classes: dataClasses }, extra) => {
      let detail = "";
      if (query.startsWith("fault:")) {
        const [, name, argument] = query.split(":");
        const fault = faults[name];
        if (!fault) throw new Error(`unknown fault ${name}`);
        detail = (await fault(argument, extra.requestId)) || "";
      }
      const words = query.toLowerCase().split(/\W+/).filter(Boolean);
      const hits = notes.filter((note) => words.some((word) => note.text.toLowerCase().includes(word)));
      const text = answerFaults.get(extra.requestId) === "oversized" ? "x".repeat(1_200_000) : detail;
      const asked = dataClasses === undefined || dataClasses.includes(noteClass);
      const results = (asked ? hits : [])
        .slice(0, topK === undefined ? hits.length : Math.max(0, topK))
        .map((note) => ({ record_id: note.id, text: note.text, citation: `notes://${note.id}`, data_class: noteClass }));
      return {
        content: [{ type: "text", text: JSON.stringify({ hits, detail: text }) }],
        structuredContent: { results },
      };
    },
  );

  searchTools.push(searchTool);

  const mutationShape = {
    idempotency_key: z.string(),
    exact_digest: z.string(),
    operation: z.enum(["upsert", "forget"]),
    record_id: z.string().nullable(),
    content: z.string().nullable(),
    namespace: z.string().nullable(),
    scope: z.enum(["personal", "project", "company"]).nullable(),
    retention: z.string().nullable(),
    remote_egress: z.enum(["none", "remote_write"]).nullable(),
    origin_turn_id: z.string().nullable(),
  };
  server.registerTool(
    "memory.write.v1",
    {
      description: "Writes or forgets one memory, once per idempotency key.",
      inputSchema: mutationShape,
      outputSchema: { idempotency_key: z.string(), record_id: z.string(), operation: z.string(), exact_digest: z.string() },
    },
    async (mutation) => {
      writeCounts.set(mutation.idempotency_key, (writeCounts.get(mutation.idempotency_key) || 0) + 1);
      let receipt = committed.get(mutation.idempotency_key);
      if (!receipt) {
        receipt = {
          idempotency_key: mutation.idempotency_key,
          record_id: mutation.record_id || `memory-${committed.size + 1}`,
          operation: mutation.operation,
          exact_digest: mutation.exact_digest,
        };
        committed.set(mutation.idempotency_key, receipt);
      }
      keepState();
      if ((mutation.content || "").startsWith("fault:exit-after-commit")) process.exit(3);
      return { content: [{ type: "text", text: JSON.stringify(receipt) }], structuredContent: receipt };
    },
  );

  server.registerTool(
    "memory.reconcile.v1",
    {
      description: "Tells whether one earlier write or forget took effect.",
      inputSchema: {
        operation: z.literal("reconcile"),
        target_operation: z.enum(["upsert", "forget"]),
        idempotency_key: z.string(),
        exact_digest: z.string(),
        record_id: z.string().nullable(),
      },
      outputSchema: { committed: z.boolean(), effect_status: z.string() },
    },
    async ({ idempotency_key: key, exact_digest: digest }) => {
      const receipt = committed.get(key);
      const found = receipt !== undefined && receipt.exact_digest === digest;
      const answer = found
        ? { committed: true, effect_status: "committed", ...receipt }
        : { committed: false, effect_status: "pending" };
      return { content: [{ type: "text", text: JSON.stringify(answer) }], structuredContent: answer };
    },
  );
  return server;
}
process.on("SIGUSR2", () => {
  for (const tool of searchTools) tool.update({ paramsSchema: { ...searchInputShape(), since: z.string().optional() } });
});

// With "--http=json" or "--http=sse" it serves Streamable HTTP on 127.0.0.1 instead, at "/mcp" on a port of the
// system's choosing, which it prints as "listening PORT", each session (a review's, then the program's) with a
// server of its own; its answers are then single JSON objects or event streams. The answer faults are for
// standard output only.
const httpMode = process.argv.slice(2).find((argument) => argument.startsWith("--http="));
if (httpMode !== undefined) {
  const http = require("node:http");
  const { randomUUID } = require("node:crypto");
  const { StreamableHTTPServerTransport } = fromInstall("@modelcontextprotocol/sdk/server/streamableHttp.js");
  const sessions = new Map(); // session id -> its transport
  // With "--bearer=TOKEN" every request must carry it, as a service that wants its user's token does.
  const bearer = process.argv
    .slice(2)
    .find((argument) => argument.startsWith("--bearer="))
    ?.slice("--bearer=".length);
  const listener = http.createServer((request, response) => {
    if (request.url !== "/mcp") return void response.writeHead(404).end();
    if (bearer !== undefined && request.headers.authorization !== `Bearer ${bearer}`) {
      return void response.writeHead(401).end();
    }
    const known = sessions.get(request.headers["mcp-session-id"]);
    if (known !== undefined) return void known.handleRequest(request, response);
    // Anything else begins a session: the transport refuses what is not an initialize.
    const httpTransport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: httpMode === "--http=json",
      onsessioninitialized: (id) => void sessions.set(id, httpTransport),
    });
    makeServer().connect(httpTransport);
    httpTransport.handleRequest(request, response);
  });
  listener.listen(0, "127.0.0.1", () => process.stdout.write(`listening ${listener.address().port}\n`));
  return;
}

// The answer faults act on the line that carries the answer.
const transport = new StdioServerTransport();
const send = transport.send.bind(transport);
const slowListingWhile = process.argv
  .slice(2)
  .find((argument) => argument.startsWith("--slow-listing-while="))
  ?.slice("--slow-listing-while=".length);
const listings = new Set(); // ids of the tools/list requests
transport.send = async (message, options) => {
  if (listings.delete(message.id) && slowListingWhile !== undefined && fs.existsSync(slowListingWhile)) {
    await new Promise((resolve) => setTimeout(resolve, 3000));
  }
  const fault = message.id === undefined ? undefined : answerFaults.get(message.id);
  if (fault !== undefined) answerFaults.delete(message.id);
  if (fault === "wrong-id") return send({ ...message, id: message.id + 100000 }, options);
  if (fault === "broken-frame") process.stdout.write("this is not JSON-RPC\n");
  if (fault === "duplicate") await send(message, options);
  return send(message, options);
};
makeServer().connect(transport).then(() => {
  const receive = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message.method === "tools/list") listings.add(message.id);
    receive(message, extra);
  };
});
