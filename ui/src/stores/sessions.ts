import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { errorText, invoke, listen } from "../lib/bridge";
import {
  appendBlockText,
  historyToPageMessages,
  keepUnchanged,
  promptErrorText,
  readableError,
  titleFromPrompt,
  toolOutputText,
} from "../lib/chat";
import {
  EMBEDDED,
  type Notice,
  type PageImage,
  type PageMessage,
  type PageSession,
  type PendingPermission,
  type SessionHistory,
  type SessionSummary,
} from "../lib/types";
import { useConnectionsStore } from "./connections";

export type PermissionDecision = "allow_once" | "allow_always" | "reject_once" | "reject_always";

interface StreamEvent {
  connection_id: string;
  session_id: string;
}

// Two connections may use the same session id, and some servers reuse tool call ids
// such as "call_0" across sessions, so both maps are keyed by the connection too.
export function sessionKey(connectionId: string, id: string): string {
  return `${connectionId}\n${id}`;
}

export function permissionKey(connectionId: string, toolCallId: string): string {
  return `${connectionId}\n${toolCallId}`;
}

function streamingMessage(session: PageSession | undefined): PageMessage | undefined {
  return session?.messages.find((m) => m.isStreaming);
}

let subscribed = false;

export const useSessionsStore = defineStore("sessions", () => {
  const sessions = ref<PageSession[]>([]);
  const activeSessionId = ref<string | null>(null);
  const activeConnectionForSession = ref<string | null>(null);
  const pendingPermissions = ref(new Map<string, PendingPermission>());
  const notices = ref<Notice[]>([]);
  let noticeCounter = 0;
  // Sessions created here that no listing has named yet: the agent stores a
  // session at its first prompt, so until then only the page knows it.
  const unlisted = new Set<string>();

  // Stream events arrive by the thousand; finding their session must not walk the list.
  const byKey = computed(() => {
    const m = new Map<string, PageSession>();
    for (const s of sessions.value) m.set(sessionKey(s.connectionId, s.id), s);
    return m;
  });

  function find(id: string | null, connectionId: string | null): PageSession | undefined {
    if (id === null || connectionId === null) return undefined;
    return byKey.value.get(sessionKey(connectionId, id));
  }

  const activeSession = computed(() => find(activeSessionId.value, activeConnectionForSession.value) ?? null);
  const messages = computed(() => activeSession.value?.messages ?? []);
  const hasMessages = computed(() => messages.value.length > 0);
  const isStreaming = computed(() => messages.value.some((m) => m.isStreaming));
  const errors = computed(() =>
    notices.value.filter(
      (n) => n.sessionId === activeSessionId.value && n.connectionId === activeConnectionForSession.value,
    ),
  );

  function notify(message: string, sessionId: string | null, connectionId: string | null): void {
    notices.value.push({ id: ++noticeCounter, message, sessionId, connectionId });
  }

  function dismissError(id: number): void {
    notices.value = notices.value.filter((n) => n.id !== id);
  }

  function isSessionStreaming(id: string, connectionId: string): boolean {
    return streamingMessage(find(id, connectionId)) !== undefined;
  }

  async function loadSessionsForActiveConnection(connectionId?: string): Promise<void> {
    const conn = connectionId ?? useConnectionsStore().activeConnectionId;
    const remembered = new Map<string, PageMessage[]>();
    for (const s of sessions.value) if (s.connectionId === conn) remembered.set(s.id, s.messages);
    let list: SessionSummary[];
    try {
      list = await invoke<SessionSummary[]>("list_all_sessions", { connectionId: conn });
    } catch (err) {
      console.error("Failed to list sessions:", err);
      throw err;
    }
    const listedKeys = new Set(list.map((s) => sessionKey(conn, s.id)));
    for (const key of listedKeys) unlisted.delete(key);
    const kept = sessions.value.filter((s) => s.connectionId === conn && unlisted.has(sessionKey(conn, s.id)));
    const fresh: PageSession[] = list.map((s) => ({
      id: s.id,
      connectionId: conn,
      title: s.title ?? "Untitled",
      messages: remembered.get(s.id) ?? [],
      createdAt: new Date(s.created_at),
      updatedAt: new Date(s.updated_at),
      model: s.model ?? null,
      provider: s.provider ?? null,
      skills: s.skills ?? [],
      contextTokens: s.context_tokens ?? null,
    }));
    sessions.value = [...sessions.value.filter((s) => s.connectionId !== conn), ...kept, ...fresh];
  }

  async function reloadSessionMessages(id: string, connectionId: string): Promise<void> {
    const before = find(id, connectionId);
    if (!before || streamingMessage(before)) return;
    let history: SessionHistory;
    try {
      history = await invoke<SessionHistory>("get_session_messages", { id, connectionId });
    } catch (err) {
      console.error("Failed to load session messages:", err);
      return;
    }
    const session = find(id, connectionId);
    if (!session || streamingMessage(session)) return;
    session.messages = keepUnchanged(session.messages, historyToPageMessages(id, history.messages));
    const meta = history.meta;
    if (meta.title) session.title = meta.title;
    session.model = meta.model ?? null;
    session.provider = meta.provider ?? null;
    session.contextTokens = meta.context_tokens ?? null;
    // An unchanged reload stores nothing new, so no view renders again before the prompt leaves.
    const skills = meta.skills ?? [];
    if (skills.length !== session.skills.length || skills.some((s, i) => s !== session.skills[i])) session.skills = skills;
  }

  async function createSession(model?: string | null, skills: string[] = [], connectionId?: string): Promise<void> {
    const conn = connectionId ?? useConnectionsStore().activeConnectionId;
    const prevId = activeSessionId.value;
    const prevConn = activeConnectionForSession.value;
    let id: string;
    try {
      id = await invoke<string>("create_session", { cwd: "/", model: model ?? null, skills, connectionId: conn });
    } catch (err) {
      notify(`Failed to create session: ${readableError(errorText(err))}`, prevId, prevConn);
      return;
    }
    const now = new Date();
    unlisted.add(sessionKey(conn, id));
    sessions.value.unshift({
      id,
      connectionId: conn,
      title: "New session",
      messages: [],
      createdAt: now,
      updatedAt: now,
      model: model ?? null,
      provider: null,
      skills: [...skills],
      contextTokens: null,
    });
    activeSessionId.value = id;
    activeConnectionForSession.value = conn;
  }

  async function selectSession(id: string, connectionId: string): Promise<void> {
    if (activeSessionId.value === id && activeConnectionForSession.value === connectionId) return;
    if (!find(id, connectionId)) return;
    activeSessionId.value = id;
    activeConnectionForSession.value = connectionId;
    await reloadSessionMessages(id, connectionId);
    try {
      await invoke("activate_session", { id, cwd: "/", connectionId });
    } catch (err) {
      notify(`Failed to activate session: ${errorText(err)}`, id, connectionId);
    }
  }

  async function switchModel(sessionId: string, provider: string, model: string): Promise<void> {
    const session = sessions.value.find((s) => s.id === sessionId);
    if (!session) return;
    try {
      await invoke("switch_session_model", { sessionId, provider, model, connectionId: session.connectionId });
      session.model = model;
      session.provider = provider;
    } catch (err) {
      console.error("Failed to switch model:", err);
    }
  }

  // Resolves true once the agent has taken the prompt and its turn ended, false
  // when it was not sent or failed. `shown` runs when the prompt appears in the
  // conversation: the composer keeps the text until then, and gets it back on a failure.
  async function sendMessage(
    text: string,
    model?: string | null,
    skills: string[] = [],
    images: PageImage[] = [],
    shown: () => void = () => undefined,
  ): Promise<boolean> {
    const trimmed = text.trim();
    if (trimmed === "" && images.length === 0) return false;
    if (isStreaming.value) return false;
    if (activeSessionId.value === null) {
      await createSession(model, skills, useConnectionsStore().activeConnectionId);
      if (activeSessionId.value === null) return false;
    }
    const id = activeSessionId.value;
    const conn = activeConnectionForSession.value;
    if (id === null || conn === null) return false;
    const first = find(id, conn);
    if (!first) return false;
    for (const m of first.messages) if (m.isStreaming) m.isStreaming = false;
    await reloadSessionMessages(id, conn);
    const session = find(id, conn);
    if (!session || streamingMessage(session)) return false;

    const user: PageMessage = {
      id: `${id}-${session.messages.length}`,
      role: "user",
      content: trimmed,
      timestamp: new Date(),
      blocks: [],
    };
    if (images.length > 0) user.images = images;
    session.messages.push(user);
    if (session.messages.filter((m) => m.role === "user").length === 1) {
      session.title = titleFromPrompt(trimmed, images.length);
    }
    session.updatedAt = new Date();
    const answer: PageMessage = {
      id: `${id}-${session.messages.length}`,
      role: "assistant",
      content: "",
      timestamp: new Date(),
      isStreaming: true,
      blocks: [],
    };
    session.messages.push(answer);
    shown();
    const answerId = answer.id;
    try {
      await invoke("send_prompt", {
        sessionId: id,
        content: trimmed,
        images: images.map((img) => ({ data: img.data, mime_type: img.mimeType })),
        connectionId: conn,
      });
      return true;
    } catch (err) {
      const now = find(id, conn);
      if (now) now.messages = now.messages.filter((m) => m.id !== answerId);
      notify(promptErrorText(err), id, conn);
      return false;
    }
  }

  async function stopStreaming(): Promise<void> {
    const id = activeSessionId.value;
    const conn = activeConnectionForSession.value;
    if (id === null || conn === null) return;
    try {
      await invoke("cancel_prompt", { sessionId: id, connectionId: conn });
    } catch (err) {
      const m = streamingMessage(find(id, conn));
      if (m) m.isStreaming = false;
      notify(`Failed to stop the agent: ${errorText(err)}`, id, conn);
    }
  }

  async function respondPermission(toolCallId: string, decision: PermissionDecision, connectionId: string): Promise<void> {
    const key = permissionKey(connectionId, toolCallId);
    const request = pendingPermissions.value.get(key);
    if (!request) return;
    pendingPermissions.value.delete(key);
    try {
      await invoke("respond_permission", { toolCallId, decision, connectionId: request.connectionId });
    } catch (err) {
      notify(`Failed to respond to permission request: ${errorText(err)}`, request.sessionId, request.connectionId);
    }
  }

  async function removeSession(id: string, connectionId: string): Promise<void> {
    try {
      await invoke("delete_session", { id, connectionId });
    } catch (err) {
      notify(`Failed to delete session: ${errorText(err)}`, id, connectionId);
      return;
    }
    const wasActive = activeSessionId.value === id && activeConnectionForSession.value === connectionId;
    unlisted.delete(sessionKey(connectionId, id));
    sessions.value = sessions.value.filter((s) => !(s.id === id && s.connectionId === connectionId));
    if (!wasActive) return;
    const next = sessions.value[0];
    activeSessionId.value = null;
    activeConnectionForSession.value = null;
    if (next) await selectSession(next.id, next.connectionId);
  }

  async function reloadEmbeddedSessions(): Promise<void> {
    const id = activeSessionId.value;
    const conn = activeConnectionForSession.value;
    await loadSessionsForActiveConnection(EMBEDDED);
    activeSessionId.value = id;
    activeConnectionForSession.value = conn;
    if (id !== null && conn === EMBEDDED && find(id, conn)) {
      try {
        await invoke("activate_session", { id, cwd: "/", connectionId: EMBEDDED });
      } catch (err) {
        notify(`Failed to reactivate session: ${errorText(err)}`, id, conn);
      }
    }
  }

  // Handlers of the backend's events; each acts on one event, in arrival order.

  function onChunk(e: StreamEvent & { text: string; is_thinking: boolean }): void {
    const m = streamingMessage(find(e.session_id, e.connection_id));
    if (m) appendBlockText(m, e.is_thinking ? "thinking" : "text", e.text);
  }

  function onToolCall(e: StreamEvent & { tool_call_id: string; name: string; input: unknown }): void {
    const m = streamingMessage(find(e.session_id, e.connection_id));
    if (!m) return;
    const tool: PageMessage["blocks"][number] = {
      type: "tool",
      id: e.tool_call_id,
      tool: { id: e.tool_call_id, name: e.name, status: "in_progress", timestamp: new Date() },
    };
    if (e.input !== null && e.input !== undefined) tool.tool.input = e.input;
    m.blocks.push(tool);
  }

  function onToolUpdate(e: StreamEvent & { tool_call_id: string; status: string; output: unknown }): void {
    const m = streamingMessage(find(e.session_id, e.connection_id));
    const block = m?.blocks.find((b) => b.type === "tool" && b.id === e.tool_call_id);
    if (!block || block.type !== "tool") return;
    block.tool.status = e.status === "completed" ? "completed" : "failed";
    const output = toolOutputText(e.output);
    if (output === undefined) delete block.tool.output;
    else block.tool.output = output;
  }

  function onPermissionRequest(e: StreamEvent & { tool_call_id: string; tool_name: string; subagent: string | null; input: unknown }): void {
    const request: PendingPermission = {
      connectionId: e.connection_id,
      sessionId: e.session_id,
      toolCallId: e.tool_call_id,
      toolName: e.tool_name,
    };
    if (e.subagent !== null && e.subagent !== undefined) request.subagent = e.subagent;
    if (e.input !== null && e.input !== undefined) request.input = e.input;
    const key = permissionKey(e.connection_id, e.tool_call_id);
    // A replaced request keeps no stale place in the arrival order.
    pendingPermissions.value.delete(key);
    pendingPermissions.value.set(key, request);
  }

  function onDone(e: StreamEvent & { notice: string | null }): void {
    for (const [key, r] of pendingPermissions.value) {
      if (r.sessionId === e.session_id && r.connectionId === e.connection_id) pendingPermissions.value.delete(key);
    }
    if (e.notice) notify(`The turn stopped early: ${e.notice}.`, e.session_id, e.connection_id);
    const m = streamingMessage(find(e.session_id, e.connection_id));
    if (m) m.isStreaming = false;
  }

  function onSessionsChanged(connectionId: string): void {
    if (sessions.value.some((s) => s.connectionId === connectionId && streamingMessage(s))) return;
    loadSessionsForActiveConnection(connectionId).catch((err) =>
      console.error("Failed to refresh sessions after external change:", err),
    );
    const id = activeSessionId.value;
    if (id !== null && activeConnectionForSession.value === connectionId) void reloadSessionMessages(id, connectionId);
  }

  function onEmbeddedReady(): void {
    loadSessionsForActiveConnection(EMBEDDED).catch((err) =>
      console.error("Failed to list sessions after embedded connection became ready:", err),
    );
  }

  async function initSessions(): Promise<void> {
    if (subscribed) return;
    subscribed = true;
    // Subscribed before the first listing, so a change in between is not missed.
    await Promise.all([
      listen("stream:chunk", onChunk),
      listen("stream:tool_call", onToolCall),
      listen("stream:tool_update", onToolUpdate),
      listen("stream:done", onDone),
      listen("permission:request", onPermissionRequest),
      listen("sessions:changed", onSessionsChanged),
      listen("embedded:ready", onEmbeddedReady),
      // The stored sessions list without the agent: a failed start must not look like a lost history.
      listen("embedded:failed", onEmbeddedReady),
    ]);
    await loadSessionsForActiveConnection().catch(() => undefined);
  }

  return {
    sessions,
    activeSessionId,
    activeConnectionForSession,
    pendingPermissions,
    notices,
    activeSession,
    messages,
    hasMessages,
    isStreaming,
    errors,
    loadSessionsForActiveConnection,
    createSession,
    selectSession,
    switchModel,
    sendMessage,
    removeSession,
    stopStreaming,
    respondPermission,
    dismissError,
    isSessionStreaming,
    reloadEmbeddedSessions,
    initSessions,
  };
});
