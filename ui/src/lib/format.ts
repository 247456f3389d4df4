// Display texts shared by the chat view, its messages and the permission prompt.

/** The composer's label for the context a session has used. */
export function contextLabel(tokens: number): string {
  if (tokens < 1000) return `${tokens} ctx`;
  return `${(tokens / 1000).toFixed(1)}k ctx`;
}

/** Nothing for no value, a text as it is, anything else as two-space indented JSON. */
export function formatToolValue(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  return JSON.stringify(value, null, 2);
}

export interface ToolOutput {
  text: string;
  truncatedAt: number | null;
  timedOut: boolean;
}

const CAP_MARKER = /\[output truncated at (\d+) bytes\]/;

/** Reads the shell tool's cap marker and time-out text out of an output. */
export function parseToolOutput(output: string): ToolOutput {
  const timedOut = output.startsWith("Command timed out after");
  const m = CAP_MARKER.exec(output);
  if (!m) return { text: output, truncatedAt: null, timedOut };
  let text = output.slice(0, m.index) + output.slice(m.index + m[0].length);
  // Leading blank lines go, but the first line's own indentation stays.
  const lead = /^\s*/.exec(text)![0];
  const lastBreak = lead.lastIndexOf("\n");
  if (lastBreak >= 0) text = text.slice(lastBreak + 1);
  return { text: text.replace(/\s+$/, ""), truncatedAt: Number(m[1]), timedOut };
}

/** Local time with two-digit hours, minutes and seconds. */
export function clockTime(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/** Whether the sidebar starts open, from the page's cookie text. */
export function sidebarOpenFromCookie(cookie: string): boolean {
  return !cookie.includes("sidebar_state=false");
}

export const SIDEBAR_COOKIE_MAX_AGE = 60 * 60 * 24 * 7;

export function sidebarCookie(open: boolean): string {
  return `sidebar_state=${open}; path=/; max-age=${SIDEBAR_COOKIE_MAX_AGE}`;
}

// The arguments that decide what a built-in tool does, shown first and whole
// in its permission prompt.
const DECISIVE_ARGUMENTS: Record<string, string[]> = {
  execute_command: ["command"],
  read_file: ["path"],
  list_dir: ["path"],
  write_file: ["path", "content"],
  edit_file: ["path", "old_string", "new_string"],
  web_fetch: ["url"],
};

export interface PermissionInput {
  /** Shown first and whole: the deciding arguments by name, or the whole input without a name. */
  first: { name: string; text: string }[];
  /** The rest of the input, as JSON; null when nothing is left. */
  rest: string | null;
}

/**
 * What a permission prompt shows of a tool's input. The deciding arguments come
 * first whatever the model's key order; an input that lacks one of them (or
 * holds it as something other than text), and any other tool's input, is shown
 * whole as it is.
 */
export function permissionInput(toolName: string, input: unknown): PermissionInput {
  if (input === undefined || input === null) return { first: [], rest: null };
  const keys = Object.hasOwn(DECISIVE_ARGUMENTS, toolName) ? DECISIVE_ARGUMENTS[toolName] : null;
  const record = typeof input === "object" && !Array.isArray(input) ? (input as Record<string, unknown>) : null;
  if (keys === null || record === null || !keys.every((k) => typeof record[k] === "string")) {
    return { first: [{ name: "", text: formatToolValue(input) }], rest: null };
  }
  const rest = Object.fromEntries(Object.entries(record).filter(([k]) => !keys.includes(k)));
  return {
    first: keys.map((k) => ({ name: k, text: record[k] as string })),
    rest: Object.keys(rest).length > 0 ? formatToolValue(rest) : null,
  };
}
