// Prompt turns through the agent program against the official SDK client,
// with the loopback provider replaying Messages API streams: streamed text
// and thinking, tool calls with the permission round trip, cancellation,
// the client's file access, model switches, replay and listing afterwards,
// and a client that goes away mid-turn.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { everythingServer, initialize, makeHome, removeHome, recorded, reply, startAgent, startProvider, until } from "./harness.mjs";

let provider;
before(async () => { provider = await startProvider(); });
after(async () => { await provider.close(); });

async function withAgent(options, body) {
  provider.queue.length = 0;
  provider.requests.length = 0;
  const home = makeHome(provider.url, options.home);
  const updates = [];
  const permissions = [];
  const handlers = {
    "session/request_permission": async (ctx) => {
      permissions.push(ctx.params);
      const optionId = options.answer ? await options.answer(ctx.params, permissions.length) : "allow_once";
      return { outcome: { outcome: "selected", optionId } };
    },
    ...(options.handlers ?? {}),
  };
  const agent = startAgent(home, { onUpdate: (u) => updates.push(u), handlers });
  try {
    await body({ agent, home, updates, permissions });
  } finally {
    await agent.stop();
    removeHome(home);
  }
  assert.deepEqual(agent.invalid, [], "every message the agent sent matches the SDK's schema");
}

async function newSession(agent, capabilities) {
  await initialize(agent, capabilities);
  return (await agent.agent.request("session/new", { cwd: "/", mcpServers: [] })).sessionId;
}
function prompt(agent, sessionId, text) {
  return agent.agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text }] });
}
const kinds = (updates) => updates.map((u) => u.update.sessionUpdate);
// Every process whose command line holds `marker`.
function processesWith(marker) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(marker)) found.push(pid);
    } catch {}
  }
  return found;
}
function lastToolResult(request) {
  const last = request.messages.at(-1);
  return last.content.find((b) => b.type === "tool_result");
}

describe("streamed replies", () => {
  test("a recorded reply with thinking and text arrives as marked chunks", () => withAgent({}, async ({ agent, updates }) => {
    const sessionId = await newSession(agent);
    provider.queue.push(recorded("thinking"));
    const answer = await prompt(agent, sessionId, "hello");
    assert.deepEqual(answer, { stopReason: "end_turn" });
    const chunks = updates.filter((u) => u.update.sessionUpdate === "agent_message_chunk").map((u) => u.update.content);
    assert.deepEqual(chunks.filter((c) => c._meta?.kind === "thinking").map((c) => c.text).join(""),
      "The user greets me. I should answer briefly.");
    assert.deepEqual(chunks.filter((c) => !c._meta).map((c) => c.text).join(""), "Hi there!");
    assert.ok(updates.every((u) => u.sessionId === sessionId));
  }));
});

describe("tool calls and permission", () => {
  test("allow once, allow always remembered, reject", () => withAgent({
    answer: (params, n) => ["allow_once", "allow_always", "reject_once"][n - 1],
  }, async ({ agent, home, updates, permissions }) => {
    const sessionId = await newSession(agent);
    const write = (id, name) => reply({ tools: [{ id, name: "write_file", input: { path: name, content: id } }] });
    // allow once
    provider.queue.push(write("call_1", "a.txt"), reply({ text: "wrote a" }));
    assert.equal((await prompt(agent, sessionId, "write a")).stopReason, "end_turn");
    assert.equal(readFileSync(path.join(home.work, "a.txt"), "utf8"), "call_1");
    assert.equal(permissions[0].toolCall.toolCallId, "call_1");
    assert.equal(permissions[0].toolCall.kind, "edit");
    assert.deepEqual(permissions[0].toolCall.rawInput, { path: "a.txt", content: "call_1" });
    assert.deepEqual(permissions[0].options.map((o) => o.optionId), ["allow_once", "allow_always", "reject_once", "reject_always"]);
    const call = updates.find((u) => u.update.sessionUpdate === "tool_call").update;
    assert.equal(call.toolCallId, "call_1");
    assert.equal(updates.find((u) => u.update.sessionUpdate === "tool_call_update").update.status, "completed");

    // allow always: asked once, then remembered for the session
    provider.queue.push(write("call_2", "b.txt"), reply({ text: "wrote b" }));
    await prompt(agent, sessionId, "write b");
    provider.queue.push(write("call_3", "c.txt"), reply({ text: "wrote c" }));
    await prompt(agent, sessionId, "write c");
    assert.equal(permissions.length, 2);
    assert.ok(existsSync(path.join(home.work, "c.txt")));

    // a second session remembers nothing: asked, rejected
    const other = (await agent.agent.request("session/new", { cwd: "/", mcpServers: [] })).sessionId;
    provider.queue.push(write("call_4", "d.txt"), reply({ text: "refused" }));
    await prompt(agent, other, "write d");
    assert.equal(permissions.length, 3);
    assert.ok(!existsSync(path.join(home.work, "d.txt")));
    assert.equal(lastToolResult(provider.requests.at(-1)).content, "Permission denied by user.");
  }));

  test("cancel during a running command ends the turn and the command", () => withAgent({
    home: { allowShell: true },
  }, async ({ agent, updates }) => {
    const sessionId = await newSession(agent);
    const marker = `sleep 37.${process.pid}`;
    provider.queue.push(reply({ tools: [{ id: "run", name: "execute_command", input: { command: marker } }] }),
      reply({ text: "after" }));
    const pending = prompt(agent, sessionId, "run it");
    await until("the command to run", () => processesWith(marker).length > 0);
    await agent.agent.notify("session/cancel", { sessionId });
    assert.deepEqual(await pending, { stopReason: "cancelled" });
    await until("the command to end", () => processesWith(marker).length === 0);
    assert.ok(kinds(updates).includes("tool_call"));
  }));

  test("a client that disconnects mid-turn leaves no lease and no child", () => withAgent({
    home: { allowShell: true },
  }, async ({ agent, home }) => {
    const sessionId = await newSession(agent);
    const marker = `sleep 38.${process.pid}`;
    provider.queue.push(reply({ tools: [{ id: "run", name: "execute_command", input: { command: marker } }] }));
    prompt(agent, sessionId, "run it").catch(() => {});
    await until("the command to run", () => processesWith(marker).length > 0);
    assert.ok(existsSync(path.join(home.history, `${sessionId}.lock`)));
    agent.child.stdin.end();
    agent.connection.close();
    const exit = await agent.exited;
    assert.equal(exit.code, 0);
    await until("the command to end", () => processesWith(marker).length === 0);
    assert.ok(!existsSync(path.join(home.history, `${sessionId}.lock`)));
  }));

  test("a second prompt while one runs is refused as busy", () => withAgent({
    answer: () => new Promise(() => {}),  // never answered
  }, async ({ agent, permissions }) => {
    const sessionId = await newSession(agent);
    provider.queue.push(reply({ tools: [{ id: "w", name: "write_file", input: { path: "x", content: "y" } }] }));
    const first = prompt(agent, sessionId, "write");
    await until("the permission request", () => permissions.length === 1);
    await assert.rejects(prompt(agent, sessionId, "again"), (error) => {
      assert.equal(error.code, -32603);
      assert.deepEqual(error.data, { kind: "session_busy", session_id: sessionId });
      return true;
    });
    await agent.agent.notify("session/cancel", { sessionId });
    assert.deepEqual(await first, { stopReason: "cancelled" });
    await assert.rejects(prompt(agent, "00000000-0000-4000-8000-00000000000f", "x"), (error) => {
      assert.deepEqual([error.code, error.data], [-32002, "session not found: 00000000-0000-4000-8000-00000000000f"]);
      return true;
    });
    await assert.rejects(prompt(agent, "not-a-uuid", "x"), (error) => {
      assert.deepEqual([error.code, error.data], [-32602, "Invalid argument: invalid session id format"]);
      return true;
    });
  }));
  test("every spelling of one session id names one live session: the later prompts meet the busy one", () => {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    return withAgent({ answer: async () => { await released; return "allow_once"; } }, async ({ agent, home, permissions }) => {
      await initialize(agent);
      const id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
      const bare = id.replaceAll("-", "");
      writeFileSync(path.join(home.history, `${id}.json`), JSON.stringify({ meta: { id,
        created_at: "2025-01-01T00:00:00Z", updated_at: "2025-01-01T00:00:00Z", skills: [] } }, null, 2));
      const spellings = [id, id.toUpperCase(), bare, `{${id}}`, `urn:uuid:${id.toUpperCase()}`];
      for (const sessionId of spellings) await agent.agent.request("session/load", { sessionId, cwd: "/", mcpServers: [] });
      // The first turn waits for its permission answer while the others come;
      // a text reply is queued for each, should they run.
      provider.queue.push(reply({ tools: [{ id: "w", name: "write_file", input: { path: "x", content: "y" } }] }),
        ...spellings.map((s, i) => reply({ text: `turn ${i}` })));
      const first = prompt(agent, spellings[0], "turn 0");
      await until("the permission request", () => permissions.length === 1);
      const later = await Promise.allSettled(spellings.slice(1).map((s, i) => prompt(agent, s, `turn ${i + 1}`)));
      release();
      assert.deepEqual(await first, { stopReason: "end_turn" });
      assert.deepEqual(later.map((o) => [o.status, o.reason?.code, o.reason?.data?.kind]),
        spellings.slice(1).map(() => ["rejected", -32603, "session_busy"]));
      assert.deepEqual(later.map((o) => o.reason.data.session_id), spellings.slice(1));
      const lines = readFileSync(path.join(home.history, `${id}.jsonl`), "utf8").split("\n").filter((l) => l);
      const messages = lines.map((l) => JSON.parse(l));
      assert.deepEqual(messages.map((m) => m.role), ["user", "assistant", "tool", "assistant"]);
      assert.equal(messages[0].content[0].text, "turn 0");
      assert.deepEqual(readdirSync(home.history).sort(), [`${id}.json`, `${id}.jsonl`]);
    });
  });
});

describe("the program's end", () => {
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    test(`${signal} ends every child group: the MCP server's and a running command's`, () => {
      const marker = `everything-${signal}-${process.pid}`;
      return withAgent({
        home: { allowShell: true, mcpServers: { everything: { command: "node", args: [everythingServer, "stdio", marker] } } },
      }, async ({ agent }) => {
        const sessionId = await newSession(agent);
        assert.equal(processesWith(marker).length, 1, "the MCP server runs");
        const command = `sleep 39.${process.pid}${signal.length}`;
        provider.queue.push(reply({ tools: [{ id: "run", name: "execute_command", input: { command } }] }));
        prompt(agent, sessionId, "run it").catch(() => {});
        await until("the command to run", () => processesWith(command).length > 0);
        agent.child.kill(signal);
        const exit = await agent.exited;
        assert.equal(exit.signal, signal);
        await until("the MCP server and the command to end",
          () => processesWith(marker).length === 0 && processesWith(command).length === 0);
      });
    });
  }
});

describe("a slow or hostile file system", () => {
  test("another process holding the history directory's lock holds up no other request, and the prompt fails after a bounded wait", () => withAgent({}, async ({ agent, home }) => {
    const sessionId = await newSession(agent);
    const holder = spawn("flock", [home.history, "-c", "echo locked; exec sleep 60"], { stdio: ["ignore", "pipe", "ignore"] });
    try {
      await new Promise((resolve) => holder.stdout.once("data", resolve));
      let settled = false;
      const pending = prompt(agent, sessionId, "hi").then((value) => ({ value }), (error) => ({ error }))
        .finally(() => { settled = true; });
      await agent.agent.request("session/list", {});
      assert.equal(settled, false, "the list was answered while the prompt waits for the lock");
      const outcome = await pending;
      assert.equal(outcome.error?.code, -32603);
      assert.match(outcome.error.data, /held by another process for more than 5 s/);
    } finally {
      holder.kill("SIGKILL");
    }
  }));
});

describe("client file access", () => {
  test("reads and writes go to a client that offers them", () => withAgent({
    handlers: {
      "fs/read_text_file": (ctx) => ({ content: `client view of ${path.basename(ctx.params.path)}` }),
      "fs/write_text_file": (ctx) => { written.push(ctx.params); return {}; },
    },
    answer: () => "allow_always",
  }, async ({ agent, home }) => {
    const sessionId = await newSession(agent, { fs: { readTextFile: true, writeTextFile: true } });
    writeFileSync(path.join(home.work, "notes.txt"), "disk view");
    provider.queue.push(reply({ tools: [{ id: "r", name: "read_file", input: { path: "notes.txt" } }] }),
      reply({ tools: [{ id: "w", name: "write_file", input: { path: "out.txt", content: "body" } }] }),
      reply({ text: "done" }));
    await prompt(agent, sessionId, "read then write");
    assert.match(lastToolResult(provider.requests[1]).content, /client view of notes\.txt/);
    assert.equal(written.length, 1);
    assert.equal(written[0].sessionId, sessionId);
    assert.equal(written[0].path, path.join(home.work, "out.txt"));
    assert.equal(written[0].content, "body");
    assert.ok(!existsSync(path.join(home.work, "out.txt")));
  }));
});
const written = [];

describe("after a turn", () => {
  test("model switch, then list and load with replay", () => withAgent({}, async ({ agent, updates }) => {
    const sessionId = await newSession(agent);
    await agent.agent.request("session/set_config_option", { sessionId, configId: "model", value: "m3" });
    provider.queue.push(reply({ thinking: "mull", text: "answer" }));
    await prompt(agent, sessionId, "question");
    assert.equal(provider.requests.at(-1).model, "m3");

    const listed = await agent.agent.request("session/list", {});
    assert.deepEqual(listed.sessions.map((s) => s.sessionId), [sessionId]);
    assert.equal(listed.sessions[0].title, "question");

    updates.length = 0;
    const loaded = await agent.agent.request("session/load", { sessionId, cwd: "/", mcpServers: [] });
    assert.equal(loaded.configOptions[0].currentValue, "m3");
    assert.deepEqual(updates.map((u) => [u.update.sessionUpdate, u.update.content.text, u.update.content._meta?.kind]), [
      ["user_message_chunk", "question", undefined],
      ["agent_message_chunk", "mull", "thinking"],
      ["agent_message_chunk", "answer", undefined],
    ]);
  }));
});
