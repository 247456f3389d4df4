import { describe, expect, it } from "vitest";
import { appendBlockText, historyToPageMessages, keepUnchanged, promptErrorText, titleFromPrompt, toolOutputText } from "./chat";
import type { HistoryMessage, PageMessage } from "./types";

function item(over: Partial<HistoryMessage>): HistoryMessage {
  return {
    role: "assistant",
    content: null,
    thinking: null,
    tool_calls: [],
    tool_call_id: null,
    tool_name: null,
    is_error: false,
    images: [],
    ...over,
  };
}

describe("historyToPageMessages", () => {
  const now = new Date("2026-01-02T03:04:05Z");

  it("joins an assistant turn with tool results into one message until the next user message", () => {
    const msgs = historyToPageMessages(
      "s",
      [
        item({ role: "user", content: "hi", images: [{ data: "QUJD", mime_type: "image/png" }] }),
        item({ thinking: "plan" }),
        item({ tool_calls: [{ id: "c1", name: "read_file", input: { path: "a" } }] }),
        item({ tool_calls: [{ id: "c2", name: "execute_command", input: null }] }),
        item({ role: "tool", tool_call_id: "c1", content: "file text" }),
        item({ role: "tool", tool_call_id: "c2", content: "boom", is_error: true }),
        item({ role: "tool", tool_call_id: "unknown", content: "dropped" }),
        item({ content: "" }),
        item({ content: "done" }),
        item({ role: "user", content: null }),
      ],
      now,
    );
    expect(msgs.map((m) => [m.id, m.role])).toEqual([
      ["s-0", "user"],
      ["s-1", "assistant"],
      ["s-2", "user"],
    ]);
    expect(msgs[0].images).toEqual([{ dataUrl: "data:image/png;base64,QUJD", data: "QUJD", mimeType: "image/png" }]);
    expect(msgs[2].content).toBe("");
    expect("images" in msgs[2]).toBe(false);
    expect(msgs[1].blocks).toEqual([
      { type: "thinking", id: "s-1-0", text: "plan" },
      { type: "tool", id: "c1", tool: { id: "c1", name: "read_file", status: "completed", input: { path: "a" }, output: "file text", timestamp: now } },
      { type: "tool", id: "c2", tool: { id: "c2", name: "execute_command", status: "failed", output: "boom", timestamp: now } },
      { type: "text", id: "s-1-3", text: "done" },
    ]);
  });

  it("merges consecutive texts of one kind and keeps a tool result's empty output", () => {
    const msgs = historyToPageMessages("s", [
      item({ content: "a" }),
      item({ content: "b" }),
      item({ tool_calls: [{ id: "t", name: "x", input: {} }] }),
      item({ role: "tool", tool_call_id: "t", content: "" }),
    ]);
    expect(msgs).toHaveLength(1);
    expect(msgs[0].blocks.map((b) => b.type)).toEqual(["text", "tool"]);
    expect(msgs[0].blocks[0]).toMatchObject({ text: "ab" });
    expect(msgs[0].blocks[1]).toMatchObject({ tool: { output: "", status: "completed" } });
  });

  it("shows a stored call without a result as interrupted, never as done", () => {
    // A turn cut off while asking permission for its second call, then a new
    // turn whose call also never got its result.
    const msgs = historyToPageMessages("s", [
      item({ role: "user", content: "go" }),
      item({ tool_calls: [{ id: "a", name: "read_file", input: {} }] }),
      item({ tool_calls: [{ id: "b", name: "execute_command", input: { command: "rm x" } }] }),
      item({ role: "tool", tool_call_id: "a", content: "text" }),
      item({ role: "user", content: "again" }),
      item({ tool_calls: [{ id: "c", name: "execute_command", input: {} }] }),
    ]);
    const statuses = msgs.flatMap((m) => m.blocks.flatMap((b) => (b.type === "tool" ? [[b.id, b.tool.status]] : [])));
    expect(statuses).toEqual([
      ["a", "completed"],
      ["b", "interrupted"],
      ["c", "interrupted"],
    ]);
  });
});

describe("appendBlockText", () => {
  it("alternating thinking, thinking, text, thinking gives three blocks", () => {
    const m: PageMessage = { id: "s-1", role: "assistant", content: "", timestamp: new Date(), blocks: [] };
    for (const [type, text] of [["thinking", "a"], ["thinking", "b"], ["text", "c"], ["thinking", "d"]] as const) {
      appendBlockText(m, type, text);
    }
    expect(m.blocks).toEqual([
      { type: "thinking", id: "s-1-0", text: "ab" },
      { type: "text", id: "s-1-1", text: "c" },
      { type: "thinking", id: "s-1-2", text: "d" },
    ]);
  });
});

describe("titleFromPrompt", () => {
  it.each([
    ["x".repeat(48), 0, "x".repeat(48)],
    ["x".repeat(49), 0, "x".repeat(48) + "…"],
    ["  padded  ", 0, "padded"],
    ["", 2, "Image (2)"],
  ])("%s with %d images", (text, images, expected) => {
    expect(titleFromPrompt(text, images)).toBe(expected);
  });
});

describe("promptErrorText", () => {
  it.each([
    [{ kind: "session_locked", pid: 42, host: "box" }, "Busy — this session is mid-turn in another process (pid 42 on box). Try again once it finishes."],
    [{ kind: "other", message: "no model" }, "no model"],
    [{ kind: "other" }, '{"kind":"other"}'],
    ["plain text", "plain text"],
    // The agent's own text comes out of its protocol wrapping, whole.
    [{ kind: "other", message: 'Internal error: "HTTP 401: {\\"type\\":\\"error\\"}"' }, 'HTTP 401: {"type":"error"}'],
    [{ kind: "other", message: 'Internal error: "Request error: Couldn\'t connect to server"' }, "Request error: Couldn't connect to server"],
    ['session/new failed: Invalid params: "Config error: Model \'x\' not found\\nin any provider"', "session/new failed: Config error: Model 'x' not found\nin any provider"],
    // Not a whole JSON string at the end: left as it is.
    [{ kind: "other", message: 'Internal error: {"kind":"x"}' }, 'Internal error: {"kind":"x"}'],
    [{ kind: "other", message: 'Internal error: "open' }, 'Internal error: "open'],
  ])("%j", (err, expected) => {
    expect(promptErrorText(err)).toBe(expected);
  });
});

describe("toolOutputText", () => {
  it.each([
    [null, undefined],
    ["as is", "as is"],
    [{ a: 1 }, '{\n  "a": 1\n}'],
  ])("%j", (output, expected) => {
    expect(toolOutputText(output)).toBe(expected);
  });
});

describe("keepUnchanged", () => {
  const history = [
    item({ role: "user", content: "hi" }),
    item({ tool_calls: [{ id: "c1", name: "read_file", input: { path: "a" } }] }),
    item({ role: "tool", tool_call_id: "c1", content: "file text" }),
    item({ content: "answer" }),
    item({ role: "user", content: "more" }),
    item({ content: "second answer" }),
  ];

  it("keeps the held object of every message a reload did not change, whatever its time stamps", () => {
    const held = historyToPageMessages("s", history, new Date("2026-01-01T00:00:00Z"));
    held[3].isStreaming = false;
    const kept = keepUnchanged(held, historyToPageMessages("s", history, new Date("2026-01-02T00:00:00Z")));
    expect(kept).toBe(held);
    expect(kept).toHaveLength(4);
    kept.forEach((m, i) => expect(m).toBe(held[i]));
  });

  it.each([
    ["an answer that grew", (h: HistoryMessage[]) => h.map((m, i) => (i === 5 ? { ...m, content: "second answer, longer" } : m)), [3]],
    ["a tool result that changed", (h: HistoryMessage[]) => h.map((m, i) => (i === 2 ? { ...m, is_error: true } : m)), [1]],
    ["a message added", (h: HistoryMessage[]) => [...h, item({ role: "user", content: "third" })], [4]],
    ["a message taken away", (h: HistoryMessage[]) => h.slice(0, 4), []],
  ])("takes the loaded object only for %s", (_name, change, fresh) => {
    const held = historyToPageMessages("s", history);
    held[3].isStreaming = true;
    const loaded = historyToPageMessages("s", change(history));
    const kept = keepUnchanged(held, loaded);
    expect(kept).not.toBe(held);
    expect(kept).toHaveLength(loaded.length);
    kept.forEach((m, i) => expect(m).toBe(fresh.includes(i) || i === 3 ? loaded[i] : held[i]));
  });
});
