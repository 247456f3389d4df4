// The agent program against the official SDK client: initialize, session
// creation, control, loading with replay, listing and the error answers.
import assert from "node:assert/strict";
import { writeFileSync, symlinkSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { initialize, makeHome, removeHome, startAgent, startProvider, until } from "./harness.mjs";

let provider;
before(async () => { provider = await startProvider(); });
after(async () => { await provider.close(); });

// Runs `body` against a fresh agent and checks afterwards that everything it
// sent matched the schema.
async function withAgent(options, body) {
  const home = makeHome(provider.url, options.home);
  let agent;
  try {
    if (options.prepare) options.prepare(home);
    const updates = [];
    agent = startAgent(home, { onUpdate: (u) => updates.push(u), handlers: options.handlers });
    await body({ agent, home, updates });
  } finally {
    await agent?.stop();
    removeHome(home);
  }
  assert.deepEqual(agent.invalid, [], "every message the agent sent matches the SDK's schema");
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return { code: error.code, message: error.message, data: error.data };
  }
  assert.fail("the request succeeded");
}

const ID = "67e55044-10b1-426f-9247-bb680e5fe0c8";
function storeSession(home, { id = ID, provider: name, model, title, cwd, messages = [], updated = "2025-01-02T03:04:05Z" }) {
  const meta = { id, created_at: "2025-01-01T00:00:00Z", updated_at: updated, model: model ?? null,
    provider: name ?? null, title: title ?? null, skills: [] };
  if (cwd) meta.cwd = cwd;
  writeFileSync(path.join(home.history, `${id}.json`), JSON.stringify({ meta }, null, 2));
  writeFileSync(path.join(home.history, `${id}.jsonl`), messages.map((m) => JSON.stringify(m) + "\n").join(""));
}

describe("initialize", () => {
  test("echoes the version and carries the runtime snapshot in order", () => withAgent({}, async ({ agent, home }) => {
    const answer = await initialize(agent);
    assert.equal(answer.protocolVersion, 1);
    assert.deepEqual(answer.agentCapabilities.sessionCapabilities, { list: {} });
    assert.equal(answer.agentCapabilities.loadSession, true);
    assert.deepEqual(answer.agentInfo, { name: "tarnwick", version: "0.15.0" });
    assert.deepEqual(answer.authMethods, []);
    assert.deepEqual(Object.keys(answer._meta), ["models", "mcp_servers", "skills", "tools", "work_dir", "thinking"]);
    assert.deepEqual(answer._meta.models.providers.other, { default_model: "m3", models: ["m3", "m1"] });
    assert.equal(answer._meta.work_dir, home.work);
    assert.deepEqual(answer._meta.thinking, { meta_key: "kind", meta_value: "thinking" });
    assert.ok(answer._meta.tools.some((t) => t.name === "read_file" && t.type === "function"));
  }));
});

describe("session/new", () => {
  test("defaults: model, mode code, every model of every provider", () => withAgent({}, async ({ agent, home }) => {
    await initialize(agent);
    const created = await agent.agent.request("session/new", { cwd: "/", mcpServers: [] });
    assert.match(created.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(created.modes.currentModeId, "code");
    assert.deepEqual(created.modes.availableModes.map((m) => m.id), ["code", "architect"]);
    const [option] = created.configOptions;
    assert.equal(option.currentValue, "m1");
    assert.deepEqual(option.options.map((o) => [o.value, o._meta.provider]),
      [["m1", "loop"], ["m2", "loop"], ["m3", "other"], ["m1", "other"]]);
  }));

  test("a requested model, and the failures in their order", () => withAgent({
    prepare: (home) => writeFileSync(path.join(home.skills, "present.md"), "skill text"),
  }, async ({ agent }) => {
    await initialize(agent);
    const chosen = await agent.agent.request("session/new", { cwd: "/", mcpServers: [], _meta: { model: "m3", skills: ["present"] } });
    assert.equal(chosen.configOptions[0].currentValue, "m3");
    const ignored = await agent.agent.request("session/new", { cwd: "/", mcpServers: [], _meta: { model: 5, skills: [1] } });
    assert.equal(ignored.configOptions[0].currentValue, "m1");

    assert.deepEqual(await rejection(agent.agent.request("session/new",
      { cwd: "/", mcpServers: [], _meta: { model: "nope", skills: ["missing"] } })), {
      code: -32602, message: "Invalid params",
      data: "Config error: Model 'nope' not found in any provider. Check the [providers] section in your config file.",
    });
    const missing = await rejection(agent.agent.request("session/new",
      { cwd: "/", mcpServers: [], _meta: { skills: ["present", "missing"] } }));
    assert.equal(missing.code, -32002);
    assert.equal(missing.message, "Resource not found");
    assert.match(missing.data, /^Skill 'missing' not found at /);
  }));
});

describe("session control", () => {
  test("mode and model switches with their errors", () => withAgent({}, async ({ agent }) => {
    await initialize(agent);
    const { sessionId } = await agent.agent.request("session/new", { cwd: "/", mcpServers: [] });
    assert.deepEqual(await agent.agent.request("session/set_mode", { sessionId, modeId: "architect" }), {});
    assert.deepEqual(await rejection(agent.agent.request("session/set_mode", { sessionId, modeId: "Architect" })),
      { code: -32602, message: "Invalid params", data: "Invalid argument: unknown session mode: Architect" });
    assert.deepEqual(await rejection(agent.agent.request("session/set_mode", { sessionId: "gone", modeId: "bad" })),
      { code: -32602, message: "Invalid params", data: "Invalid argument: unknown session mode: bad" });
    assert.deepEqual(await rejection(agent.agent.request("session/set_mode", { sessionId: "gone", modeId: "code" })),
      { code: -32002, message: "Resource not found", data: "session not found: gone" });

    const switched = await agent.agent.request("session/set_config_option", { sessionId, configId: "model", value: "m3" });
    assert.equal(switched.configOptions[0].currentValue, "m3");
    assert.equal(switched.configOptions[0].options.length, 4);
    assert.deepEqual(await rejection(agent.agent.request("session/set_config_option", { sessionId, configId: "mode", value: "m3" })),
      { code: -32602, message: "Invalid params", data: "unknown session config option 'mode'" });
    assert.deepEqual(await rejection(agent.agent.request("session/set_config_option",
      { sessionId, configId: "model", type: "boolean", value: true })),
    { code: -32602, message: "Invalid params", data: "model config option requires a value id" });
    const unknown = await rejection(agent.agent.request("session/set_config_option", { sessionId: "gone", configId: "model", value: "x" }));
    assert.equal(unknown.code, -32602);
    assert.deepEqual(await rejection(agent.agent.request("session/set_config_option", { sessionId: "gone", configId: "model", value: "m2" })),
      { code: -32002, message: "Resource not found", data: "session not found: gone" });

    // A cancel with no turn, twice, and for no session: no answer, no error.
    const before = agent.sent.length;
    await agent.agent.notify("session/cancel", { sessionId });
    await agent.agent.notify("session/cancel", { sessionId });
    await agent.agent.notify("session/cancel", { sessionId: "gone" });
    await agent.agent.request("session/list", {});
    assert.equal(agent.sent.length, before + 1);
  }));
});

describe("session/list", () => {
  test("stored sessions newest first, never the unprompted ones", () => withAgent({
    prepare: (home) => {
      storeSession(home, { id: "00000000-0000-4000-8000-000000000001", title: "older", cwd: "/srv", updated: "2025-01-02T03:04:05Z" });
      storeSession(home, { id: "00000000-0000-4000-8000-000000000002", updated: "2025-01-02T03:04:06.5Z" });
      writeFileSync(path.join(home.history, "a.json"), "{}");
    },
  }, async ({ agent }) => {
    await initialize(agent);
    await agent.agent.request("session/new", { cwd: "/", mcpServers: [] });
    const listed = await agent.agent.request("session/list", { cwd: "/elsewhere", cursor: "x" });
    assert.deepEqual(listed, { sessions: [
      { sessionId: "00000000-0000-4000-8000-000000000002", cwd: "/", updatedAt: "2025-01-02T03:04:06.500+00:00" },
      { sessionId: "00000000-0000-4000-8000-000000000001", cwd: "/srv", title: "older", updatedAt: "2025-01-02T03:04:05+00:00" },
    ] });
  }));
});

describe("session/load", () => {
  const messages = [
    { role: "user", content: [{ type: "text", text: "" }, { type: "image", data: "AA==", mime_type: "image/png" }] },
    { role: "assistant", content: [
      { type: "thinking", thinking: "pondering", signature: "s" },
      { type: "text", text: "" },
      { type: "tool_use", id: "c1", name: "read_file", arguments: "{\"path\":\"a\"}" },
      { type: "tool_use", id: "c2", name: "mystery", arguments: "{\"trunc" },
    ] },
    { role: "tool", content: [{ type: "tool_result", tool_call_id: "c1", tool_name: "read_file", content: "text", is_error: false },
      { type: "tool_result", tool_call_id: "c2", tool_name: "mystery", content: "boom", is_error: true }] },
    { role: "system", content: [{ type: "text", text: "never replayed" }] },
  ];

  test("replays the history in order before the answer", () => withAgent({
    prepare: (home) => storeSession(home, { messages, provider: "other", model: "m3" }),
  }, async ({ agent, updates }) => {
    await initialize(agent);
    const answer = await agent.agent.request("session/load", { sessionId: ID.toUpperCase(), cwd: "/", mcpServers: [] });
    assert.equal(answer.configOptions[0].currentValue, "m3");
    assert.equal(answer.modes.currentModeId, "code");
    assert.ok(updates.every((u) => u.sessionId === ID.toUpperCase()));
    assert.deepEqual(updates.map((u) => u.update), [
      { sessionUpdate: "user_message_chunk", content: { type: "text", text: "" } },
      { sessionUpdate: "user_message_chunk", content: { type: "image", data: "AA==", mimeType: "image/png" } },
      { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "pondering", _meta: { kind: "thinking" } } },
      { sessionUpdate: "tool_call", toolCallId: "c1", title: "read_file", kind: "read", status: "in_progress", rawInput: { path: "a" } },
      { sessionUpdate: "tool_call", toolCallId: "c2", title: "mystery", status: "in_progress" },
      { sessionUpdate: "tool_call_update", toolCallId: "c1", status: "completed", rawOutput: "text" },
      { sessionUpdate: "tool_call_update", toolCallId: "c2", status: "failed", rawOutput: "boom" },
    ]);

    // Loaded again while live: replayed again, the live mode kept.
    await agent.agent.request("session/set_mode", { sessionId: ID.toUpperCase(), modeId: "architect" });
    const again = await agent.agent.request("session/load", { sessionId: ID.toUpperCase(), cwd: "/", mcpServers: [] });
    assert.equal(again.modes.currentModeId, "architect");
    assert.equal(updates.length, 14);
  }));

  test("a provider that is gone falls back with a warning first", () => withAgent({
    prepare: (home) => storeSession(home, { provider: "removed", model: "x" }),
  }, async ({ agent, updates }) => {
    await initialize(agent);
    const answer = await agent.agent.request("session/load", { sessionId: ID, cwd: "/", mcpServers: [] });
    assert.equal(answer.configOptions[0].currentValue, "m1");
    assert.deepEqual(updates.map((u) => u.update), [{ sessionUpdate: "agent_message_chunk", content: { type: "text",
      text: "[warning] Could not restore this session's provider 'removed' (Config error: Provider 'removed' not found in config. Available providers: loop, other). Falling back to the default provider 'loop'." } }]);
  }));

  test("bad ids and missing conversations", () => withAgent({}, async ({ agent, updates }) => {
    await initialize(agent);
    assert.deepEqual(await rejection(agent.agent.request("session/load", { sessionId: "not-a-uuid", cwd: "/", mcpServers: [] })),
      { code: -32602, message: "Invalid params", data: "Invalid argument: invalid session id format" });
    const { sessionId } = await agent.agent.request("session/new", { cwd: "/", mcpServers: [] });
    const missing = await rejection(agent.agent.request("session/load", { sessionId, cwd: "/", mcpServers: [] }));
    assert.equal(missing.code, -32002);
    assert.match(missing.data, /^Conversation .* not found at /);
    assert.equal(updates.length, 0);
  }));
});

describe("protocol faults", () => {
  test("unknown methods, unreadable lines and unknown notifications", () => withAgent({}, async ({ agent }) => {
    await initialize(agent);
    assert.deepEqual(await rejection(agent.agent.request("session/resume", { sessionId: "x", cwd: "/" })),
      { code: -32601, message: "Method not found", data: undefined });
    assert.deepEqual(await rejection(agent.agent.request("authenticate", { methodId: "x" })),
      { code: -32601, message: "Method not found", data: undefined });
    const before = agent.sent.length;
    agent.raw("{not json");
    agent.raw(JSON.stringify({ jsonrpc: "2.0", method: "nobody/listens", params: {} }));
    await until("the answer to the unreadable line", () => agent.sent.length === before + 1);
    assert.deepEqual(agent.sent.at(-1).id, null);
    assert.equal(agent.sent.at(-1).error.code, -32700);
    await agent.agent.request("session/list", {});
    assert.equal(agent.sent.length, before + 2);
  }));

  test("wrong-typed params are answered with Invalid params, and the next request is served", () => withAgent({}, async ({ agent }) => {
    const cases = [
      ["initialize", { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: "true" } } }, "clientCapabilities.fs.readTextFile"],
      ["initialize", { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: true, writeTextFile: 1 } } }, "clientCapabilities.fs.writeTextFile"],
      ["initialize", { protocolVersion: 1, clientCapabilities: { fs: [] } }, "clientCapabilities.fs"],
      ["initialize", { protocolVersion: 1, clientCapabilities: "all" }, "clientCapabilities"],
      ["initialize", { protocolVersion: "1" }, "protocolVersion"],
      ["session/new", { cwd: 7, mcpServers: [] }, "cwd"],
      ["session/load", { sessionId: 12, cwd: "/", mcpServers: [] }, "sessionId"],
      ["session/prompt", { sessionId: "x", prompt: { type: "text" } }, "prompt"],
      ["session/set_mode", { sessionId: "x", modeId: null }, "modeId"],
    ];
    for (const [method, params, field] of cases) {
      const answer = await rejection(agent.agent.request(method, params));
      assert.equal(answer.code, -32602, `${method} ${JSON.stringify(params)}`);
      assert.equal(answer.message, "Invalid params");
      assert.ok(answer.data.includes(`"${field}"`), answer.data);
    }
    const answer = await initialize(agent);
    assert.equal(answer.protocolVersion, 1);
  }));
});
