// Records as the backend sends them (snake_case) and as the page keeps them.

export const EMBEDDED = "embedded";

export interface ImagePayload {
  data: string;
  mime_type: string;
}

export interface SessionSummary {
  id: string;
  title: string | null;
  created_at: string;
  updated_at: string;
  model: string | null;
  provider: string | null;
  skills: string[];
  context_tokens: number | null;
}

export interface HistoryToolCall {
  id: string;
  name: string;
  input: unknown;
}

export interface HistoryMessage {
  role: "user" | "assistant" | "tool" | string;
  content: string | null;
  thinking: string | null;
  tool_calls: HistoryToolCall[];
  tool_call_id: string | null;
  tool_name: string | null;
  is_error: boolean;
  images: ImagePayload[];
}

export interface SessionHistory {
  meta: SessionSummary;
  messages: HistoryMessage[];
}

export interface ConnectionInfo {
  id: string;
  name: string;
  kind: "embedded" | "subprocess" | "remote_ws";
  canEditHostConfig: boolean;
  supportsDelete: boolean;
  status: "connected" | "disconnected" | string;
  isDefault: boolean;
  url?: string;
}

export interface PageImage {
  dataUrl: string;
  data: string;
  mimeType: string;
}

export interface ToolCallRecord {
  id: string;
  name: string;
  // "interrupted": a stored call without a result, cut off when the program
  // stopped mid-turn; it never ran to the end.
  status: "in_progress" | "completed" | "failed" | "interrupted";
  input?: unknown;
  output?: string;
  timestamp: Date;
}

export type Block =
  | { type: "text"; id: string; text: string }
  | { type: "thinking"; id: string; text: string }
  | { type: "tool"; id: string; tool: ToolCallRecord };

export interface PageMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  timestamp: Date;
  images?: PageImage[];
  isStreaming?: boolean;
  blocks: Block[];
}

export interface PageSession {
  id: string;
  connectionId: string;
  title: string;
  messages: PageMessage[];
  createdAt: Date;
  updatedAt: Date;
  model: string | null;
  provider: string | null;
  skills: string[];
  contextTokens: number | null;
}

export interface PendingPermission {
  connectionId: string;
  sessionId: string;
  toolCallId: string;
  toolName: string;
  subagent?: string;
  input?: unknown;
}

export interface Notice {
  id: number;
  message: string;
  sessionId: string | null;
  connectionId: string | null;
}

export interface ProviderModels {
  name: string;
  default_model: string;
  models: string[];
}

export interface ToolSummary {
  name: string;
  description: string;
}

export interface McpServerStatus {
  name: string;
  transport: string;
  connected: boolean;
  tool_count: number;
  error: string | null;
}

export interface SubagentSummary {
  name: string;
  [key: string]: unknown;
}
