// What the ACP peer tests share: a loopback model provider that replays
// recorded Messages API streams, a home directory with its config.toml, and
// the agent program started over stdio with the official SDK client on the
// other end. Every line the agent writes is checked against the SDK's own
// JSON schema before the client sees it.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, "..", "peers", "node_modules");
const require = createRequire(path.join(peers, "x.js"));
export const acp = await import(path.join(peers, "@agentclientprotocol/sdk/dist/v1/stable/acp.js"));
const Ajv2020 = require("ajv/dist/2020").default;

export const agentProgram = process.env.TARNWICK_ACP;
export const streamsDir = path.join(here, "..", "llm", "streams", "anthropic");

// --- the SDK's schema -------------------------------------------------------

const schema = JSON.parse(readFileSync(path.join(peers, "@agentclientprotocol/sdk/schema/v1/schema.json"), "utf8"));
const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
ajv.addSchema(schema, "acp");
const validators = new Map();
function validator(def) {
  if (!validators.has(def)) validators.set(def, ajv.compile({ $ref: `acp#/$defs/${def}` }));
  return validators.get(def);
}
const resultDefs = {
  initialize: "InitializeResponse",
  "session/new": "NewSessionResponse",
  "session/load": "LoadSessionResponse",
  "session/list": "ListSessionsResponse",
  "session/set_mode": "SetSessionModeResponse",
  "session/set_config_option": "SetSessionConfigOptionResponse",
  "session/prompt": "PromptResponse",
};
const requestDefs = {
  "session/request_permission": "RequestPermissionRequest",
  "fs/read_text_file": "ReadTextFileRequest",
  "fs/write_text_file": "WriteTextFileRequest",
};
const notificationDefs = { "session/update": "SessionNotification" };

// --- recorded streams ---------------------------------------------------------

function sse(events) {
  return events.map((e) => `event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`).join("");
}
export function recorded(name) {
  return readFileSync(path.join(streamsDir, `${name}.sse`), "utf8");
}
// A reply in the Messages API's stream form: text, then tool calls.
export function reply({ text = "", thinking = "", tools = [] }) {
  const events = [
    { type: "message_start", message: { id: "msg_loop", type: "message", role: "assistant", content: [], model: "m1",
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1 } } },
  ];
  let index = 0;
  if (thinking) {
    events.push({ type: "content_block_start", index, content_block: { type: "thinking", thinking: "", signature: "" } });
    events.push({ type: "content_block_delta", index, delta: { type: "thinking_delta", thinking } });
    events.push({ type: "content_block_delta", index, delta: { type: "signature_delta", signature: "c2ln" } });
    events.push({ type: "content_block_stop", index });
    index++;
  }
  if (text) {
    events.push({ type: "content_block_start", index, content_block: { type: "text", text: "" } });
    events.push({ type: "content_block_delta", index, delta: { type: "text_delta", text } });
    events.push({ type: "content_block_stop", index });
    index++;
  }
  for (const tool of tools) {
    events.push({ type: "content_block_start", index, content_block: { type: "tool_use", id: tool.id, name: tool.name, input: {} } });
    events.push({ type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: tool.raw ?? JSON.stringify(tool.input) } });
    events.push({ type: "content_block_stop", index });
    index++;
  }
  events.push({ type: "message_delta", delta: { stop_reason: tools.length ? "tool_use" : "end_turn", stop_sequence: null },
    usage: { output_tokens: 5 } });
  events.push({ type: "message_stop" });
  return sse(events);
}

// --- the loopback provider ------------------------------------------------------

// Answers each POST with the next queued body; records the requests.
export async function startProvider() {
  const queue = [];
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      requests.push(JSON.parse(body || "{}"));
      const next = queue.shift();
      if (next === undefined) {
        res.writeHead(500, { "content-type": "application/json" });
        res.end(JSON.stringify({ type: "error", error: { type: "api_error", message: "no reply queued" } }));
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.end(next);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    queue,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// --- home and agent ----------------------------------------------------------------

export const everythingServer = path.join(peers, "@modelcontextprotocol/server-everything/dist/index.js");

// `mcpServers`: name -> { command, args }, written as [mcp_servers.<name>].
export function makeHome(providerUrl, { allowShell = false, mcpServers = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "tw-acp-"));
  const dir = path.join(home, ".tarnwick");
  mkdirSync(path.join(dir, "skills"), { recursive: true });
  mkdirSync(path.join(dir, "history"), { recursive: true });
  const work = path.join(home, "work");
  mkdirSync(work);
  writeFileSync(path.join(dir, "config.toml"), [
    `default_provider = "loop"`,
    `allow_shell = ${allowShell}`,
    ``,
    `[providers.loop]`,
    `kind = "anthropic"`,
    `api_base = "${providerUrl}"`,
    `default_model = "m1"`,
    `models = ["m1", "m2"]`,
    ``,
    `[providers.other]`,
    `kind = "anthropic"`,
    `api_base = "${providerUrl}"`,
    `default_model = "m3"`,
    `models = ["m3", "m1"]`,
    ``,
    ...Object.entries(mcpServers).flatMap(([name, server]) => [
      `[mcp_servers.${name}]`,
      `command = ${JSON.stringify(server.command)}`,
      `args = ${JSON.stringify(server.args ?? [])}`,
      ``,
    ]),
  ].join("\n"));
  return { home, dir, work, history: path.join(dir, "history"), skills: path.join(dir, "skills") };
}

// Removes what makeHome made (and the agent wrote there); the agent must have stopped.
export function removeHome(home) {
  rmSync(home.home, { recursive: true, force: true });
}

// The agent program over stdio, with the SDK client connected to it.
// `handlers` are the client's request handlers by method.
export function startAgent(home, { handlers = {}, onUpdate = () => {} } = {}) {
  const child = spawn(agentProgram, ["--work-dir", home.work], {
    env: { HOME: home.home, PATH: process.env.PATH },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const sent = [];          // every message the agent wrote
  const invalid = [];       // those that broke the schema, with the reasons
  const methods = new Map(); // our request ids -> method
  let rest = "";
  let controller;
  const readable = new ReadableStream({ start: (c) => (controller = c) });
  const encoder = new TextEncoder();
  child.stdout.on("data", (chunk) => {
    rest += chunk.toString("utf8");
    let end;
    while ((end = rest.indexOf("\n")) >= 0) {
      const line = rest.slice(0, end);
      rest = rest.slice(end + 1);
      check(line);
      controller.enqueue(encoder.encode(line + "\n"));
    }
  });
  child.stdout.on("end", () => { try { controller.close(); } catch {} });
  function check(line) {
    let message;
    try { message = JSON.parse(line); } catch (e) { invalid.push({ line, why: "not JSON" }); return; }
    sent.push(message);
    if (message.jsonrpc !== "2.0") invalid.push({ message, why: "jsonrpc" });
    let def;
    if ("method" in message) {
      def = ("id" in message ? requestDefs : notificationDefs)[message.method];
      if (!def) { invalid.push({ message, why: "unexpected method" }); return; }
      const ok = validator(def)(message.params);
      if (!ok) invalid.push({ message, def, why: validator(def).errors });
    } else if ("error" in message) {
      if (!validator("Error")(message.error)) invalid.push({ message, def: "Error", why: validator("Error").errors });
    } else {
      def = resultDefs[methods.get(message.id)];
      if (def && !validator(def)(message.result)) invalid.push({ message, def, why: validator(def).errors });
    }
  }
  const writable = new WritableStream({
    write(bytes) {
      const text = new TextDecoder().decode(bytes);
      for (const line of text.split("\n")) {
        if (!line.trim()) continue;
        try {
          const m = JSON.parse(line);
          if ("method" in m && "id" in m) methods.set(m.id, m.method);
        } catch {}
      }
      return new Promise((resolve, reject) => child.stdin.write(bytes, (e) => (e ? reject(e) : resolve())));
    },
    close() { child.stdin.end(); },
  });
  const stream = acp.ndJsonStream(writable, readable);
  const app = acp.client({ name: "tarnwick-peer-test" });
  for (const [method, handler] of Object.entries(handlers)) app.onRequest(method, handler);
  app.onNotification("session/update", (ctx) => onUpdate(ctx.params));
  const connection = app.connect(stream);
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    child, connection, agent: connection.agent, sent, invalid, exited,
    stderr: () => stderr,
    // Sends a raw line, bypassing the SDK.
    raw: (line) => child.stdin.write(line + "\n"),
    async stop() {
      connection.close();
      child.stdin.end();
      let timer;
      const outcome = await Promise.race([exited, new Promise((r) => (timer = setTimeout(() => r("timeout"), 5000)))]);
      clearTimeout(timer);
      if (outcome === "timeout") child.kill("SIGKILL");
      return outcome;
    },
  };
}

export async function initialize(agent, capabilities = {}) {
  return agent.agent.request("initialize", { protocolVersion: 1, clientCapabilities: capabilities });
}

// Waits until `predicate()` holds, for at most `ms`; then fails naming `what`.
// It polls: what most callers wait for (a process appearing in /proc or
// leaving it) sends no event. The bound is wide because a wait that holds
// ends at once, and a sanitized agent on a loaded machine is slow.
export async function until(what, predicate, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
