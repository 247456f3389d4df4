// Pure rules of the chat model: how history becomes page messages, how streamed
// text joins blocks, and the texts derived from a prompt.
import type { Block, HistoryMessage, PageImage, PageMessage, ImagePayload } from "./types";

export function pageImage(img: ImagePayload): PageImage {
  return { dataUrl: `data:${img.mime_type};base64,${img.data}`, data: img.data, mimeType: img.mime_type };
}

/** Adds text to the message's last block when it has the same type, else opens a new block. */
export function appendBlockText(message: PageMessage, type: "text" | "thinking", text: string): void {
  const last = message.blocks[message.blocks.length - 1];
  if (last && last.type === type) {
    last.text += text;
    return;
  }
  message.blocks.push({ type, id: `${message.id}-${message.blocks.length}`, text });
}

export function historyToPageMessages(sessionId: string, history: HistoryMessage[], now = new Date()): PageMessage[] {
  const out: PageMessage[] = [];
  let current: PageMessage | null = null;
  for (const item of history) {
    if (item.role === "user") {
      current = null;
      const msg: PageMessage = {
        id: `${sessionId}-${out.length}`,
        role: "user",
        content: item.content ?? "",
        timestamp: now,
        blocks: [],
      };
      if (item.images && item.images.length > 0) msg.images = item.images.map(pageImage);
      out.push(msg);
    } else if (item.role === "assistant") {
      if (!item.thinking && !item.content && item.tool_calls.length === 0) continue;
      if (!current) {
        current = { id: `${sessionId}-${out.length}`, role: "assistant", content: "", timestamp: now, blocks: [] };
        out.push(current);
      }
      if (item.thinking) appendBlockText(current, "thinking", item.thinking);
      for (const call of item.tool_calls) {
        // Interrupted until its stored result says otherwise: a call whose
        // turn was cut off (a crash, a kill) has none, and it never ran.
        const block: Block = {
          type: "tool",
          id: call.id,
          tool: { id: call.id, name: call.name, status: "interrupted", timestamp: current.timestamp },
        };
        if (call.input !== null && call.input !== undefined) block.tool.input = call.input;
        current.blocks.push(block);
      }
      if (item.content) appendBlockText(current, "text", item.content);
    } else if (item.role === "tool" && item.tool_call_id) {
      const block = current?.blocks.find((b) => b.type === "tool" && b.id === item.tool_call_id);
      if (block && block.type === "tool") {
        block.tool.status = item.is_error ? "failed" : "completed";
        block.tool.output = item.content ?? "";
      }
    }
  }
  return out;
}

// Two forms of one message are the same when they differ only in when the page first
// saw them: their time stamps, and a finished answer's cleared streaming flag.
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a instanceof Date && b instanceof Date) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = new Set([...Object.keys(x), ...Object.keys(y)]);
  for (const k of keys) {
    if (k === "isStreaming" ? Boolean(x[k]) !== Boolean(y[k]) : !sameValue(x[k], y[k])) return false;
  }
  return true;
}

/**
 * A reloaded history, with every message that did not change replaced by the object
 * the page already holds, so a view keyed on it keeps what it rendered. When nothing
 * changed it is the held list itself: storing it back then updates no view at all.
 */
export function keepUnchanged(held: PageMessage[], loaded: PageMessage[]): PageMessage[] {
  const kept = loaded.map((m, i) => (i < held.length && sameValue(held[i], m) ? held[i] : m));
  return kept.length === held.length && kept.every((m, i) => m === held[i]) ? held : kept;
}

const TITLE_LIMIT = 48;

/** The title a session takes from its first prompt. */
export function titleFromPrompt(text: string, imageCount: number): string {
  const trimmed = text.trim();
  if (trimmed === "") return `Image (${imageCount})`;
  return trimmed.length > TITLE_LIMIT ? `${trimmed.slice(0, TITLE_LIMIT)}…` : trimmed;
}

/** The notice for a failed send_prompt, whose error is an object rather than a text. */
export function promptErrorText(err: unknown): string {
  if (err && typeof err === "object") {
    const e = err as { kind?: unknown; pid?: unknown; host?: unknown; message?: unknown };
    if (e.kind === "session_locked") {
      return `Busy — this session is mid-turn in another process (pid ${e.pid} on ${e.host}). Try again once it finishes.`;
    }
    if (e.kind === "other" && typeof e.message === "string") return readableError(e.message);
  }
  return readableError(textForm(err));
}

// The agent hands its failures over ACP as a protocol error whose data is the
// failure's own text, and the backend shows such an error as its generic name
// and that text as a JSON string ('Internal error: "HTTP 401: {\"type\"…"').
const protocolWrapped = /(?:Internal error|Invalid params|Resource not found): ("(?:[^"\\]|\\.)*")$/s;

/** A failure's text as the user reads it: the agent's own text, unquoted, in place of its protocol wrapping. */
export function readableError(text: string): string {
  const m = protocolWrapped.exec(text);
  if (!m) return text;
  try {
    const inner = JSON.parse(m[1]) as unknown;
    return typeof inner === "string" ? text.slice(0, m.index) + inner : text;
  } catch {
    return text;
  }
}

function textForm(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** A tool update's output as the tool block keeps it. */
export function toolOutputText(output: unknown): string | undefined {
  if (output === null || output === undefined) return undefined;
  if (typeof output === "string") return output;
  return JSON.stringify(output, null, 2);
}
