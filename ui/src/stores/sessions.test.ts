import { beforeEach, describe, expect, it, vi } from "vitest";
import { createPinia, setActivePinia } from "pinia";
import { EMBEDDED, type SessionSummary } from "../lib/types";
import { useSessionsStore } from "./sessions";

// A host that holds every request until the test answers it, so that the test
// decides the order in which the backend's answers arrive.
interface Request {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

function heldHost() {
  const waiting: Request[] = [];
  const host = {
    post(message: Request) {
      waiting.push(message);
    },
    receive: undefined as undefined | ((message: unknown) => void),
  };
  (globalThis as unknown as { window: unknown }).window = { __tarnwick: host };
  function take(cmd: string): Request {
    const at = waiting.findIndex((r) => r.cmd === cmd);
    if (at < 0) throw new Error(`no ${cmd} request is waiting (waiting: ${waiting.map((r) => r.cmd).join(", ")})`);
    return waiting.splice(at, 1)[0];
  }
  return {
    answer(cmd: string, ok: unknown): Request {
      const request = take(cmd);
      host.receive!({ id: request.id, ok });
      return request;
    },
    refuse(cmd: string, err: unknown): Request {
      const request = take(cmd);
      host.receive!({ id: request.id, err });
      return request;
    },
    waiting: () => waiting.map((r) => r.cmd),
  };
}

function summary(id: string): SessionSummary {
  return {
    id,
    title: id,
    created_at: "2026-12-18T10:00:00Z",
    updated_at: "2026-12-18T10:00:00Z",
    model: null,
    provider: null,
    skills: [],
    context_tokens: null,
  };
}

describe("the session rows", () => {
  beforeEach(() => setActivePinia(createPinia()));

  it("keeps no row of a deleted session, also when a listing asked for before the delete answers after it", async () => {
    const backend = heldHost();
    const store = useSessionsStore();
    const rows = () => store.sessions.map((s) => s.id);

    const first = store.loadSessionsForActiveConnection(EMBEDDED);
    backend.answer("list_all_sessions", [summary("stored"), summary("kept")]);
    await first;

    const created = store.createSession(null, [], EMBEDDED);
    backend.answer("create_session", "new");
    await created;
    expect(rows()).toEqual(["new", "stored", "kept"]);

    // A listing goes out, then both deletes end before it answers.
    const stale = store.loadSessionsForActiveConnection(EMBEDDED);
    const removedStored = store.removeSession("stored", EMBEDDED);
    expect(backend.answer("delete_session", null).args.id).toBe("stored");
    await removedStored;
    // The new session is the selected one: the row after it is selected next.
    const removedNew = store.removeSession("new", EMBEDDED);
    expect(backend.answer("delete_session", null).args.id).toBe("new");
    await vi.waitFor(() => expect(backend.waiting()).toContain("get_session_messages"));
    backend.answer("get_session_messages", { meta: summary("kept"), messages: [] });
    await vi.waitFor(() => expect(backend.waiting()).toContain("activate_session"));
    backend.answer("activate_session", null);
    await removedNew;
    expect(store.activeSessionId).toBe("kept");
    backend.answer("list_all_sessions", [summary("stored"), summary("kept")]);
    await stale;
    expect(rows()).toEqual(["kept"]);

    // Every later listing of what the backend stores keeps it so.
    const later = store.loadSessionsForActiveConnection(EMBEDDED);
    backend.answer("list_all_sessions", [summary("kept")]);
    await later;
    expect(rows()).toEqual(["kept"]);

    // A delete that fails keeps its row.
    const refused = store.removeSession("kept", EMBEDDED);
    backend.refuse("delete_session", "IO error: remove: Is a directory");
    await refused;
    expect(rows()).toEqual(["kept"]);
    expect(store.notices.map((n) => n.message)).toEqual(["Failed to delete session: IO error: remove: Is a directory"]);
  });
});
