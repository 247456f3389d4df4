// What the page benchmarks share: the built page served as the window serves it,
// a host global that answers from a table inside the page (so only the page's own
// work is measured), and main-thread tasks read from a Chromium trace.
import http from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "../../ui");
const dist = path.join(uiDir, "dist");

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".png": "image/png", ".svg": "image/svg+xml" };

export async function servePage() {
  if (!existsSync(path.join(dist, "index.html"))) throw new Error(`build the page first: ${dist} is missing`);
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(req.url.split("?")[0]);
    let file = path.join(dist, p);
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) file = path.join(dist, "index.html");
    const headers = { "content-type": types[path.extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) {
      headers["content-security-policy"] =
        "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src 'self'";
    }
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// The same Chromium, with the same flags, as the page's browser tests.
export { launchBrowser as launch } from "../../ui/e2e/support/browser.mjs";

/**
 * Runs `body` while Chromium traces; the result cuts the renderer main thread's
 * tasks (durations in ms) out of the trace between two user-timing marks.
 */
export async function traced(browser, page, body) {
  await browser.startTracing(page, { categories: ["toplevel", "blink.user_timing", "__metadata"] });
  await body();
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const events = trace.traceEvents ?? trace;
  const mark = (name) => {
    const e = events.find((x) => x.name === name && x.cat?.includes("user_timing"));
    if (!e) throw new Error(`mark ${name} missing from the trace`);
    return e;
  };
  return {
    between(from, to) {
      const a = mark(from);
      const end = mark(to).ts;
      // The marks are made on the page's main thread, so their thread is the one measured.
      return events
        .filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && e.pid === a.pid && e.tid === a.tid)
        .filter((e) => e.ts + e.dur >= a.ts && e.ts <= end)
        .map((e) => ({ ts: e.ts, ms: e.dur / 1000 }));
    },
  };
}

export async function tracedTasks(browser, page, body, from, to) {
  return (await traced(browser, page, body)).between(from, to);
}

export function summary(tasks) {
  const longest = tasks.reduce((m, t) => Math.max(m, t.ms), 0);
  const total = tasks.reduce((s, t) => s + t.ms, 0);
  return { longest, total, count: tasks.length };
}

/**
 * The host global for a benchmark: commands answered from `answers` (a table of
 * command name to result), `send_prompt` handed to `window.__benchPrompt`.
 */
export function installBenchHost(answers) {
  const host = {
    receive: null,
    post(m) {
      if (m.cmd === "send_prompt" && window.__benchPrompt) {
        window.__benchPrompt(m, (msg) => host.receive(msg));
        return;
      }
      if (answers[m.cmd] === "defer") {
        (window.__deferred ??= []).push(m);
        return;
      }
      const ok = m.cmd in answers ? answers[m.cmd] : null;
      queueMicrotask(() => host.receive({ id: m.id, ok }));
    },
  };
  window.__tarnwick = host;
  window.__benchHost = host;
}

export const baseAnswers = {
  list_connections: [{ id: "embedded", name: "Local", kind: "embedded", canEditHostConfig: true, supportsDelete: true, status: "connected", isDefault: true }],
  list_models: { default_provider: "p", providers: { p: { default_model: "m", models: ["m"] } } },
  list_available_skills: [],
  list_available_tools: [],
  list_mcp_server_statuses: [],
  list_subagents: [],
  read_config_structured: { default_skills: [] },
  get_connection_work_dir: "/work",
  activate_session: null,
};

export function sessionSummaries(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    title: `Session ${i}: a conversation about topic number ${i % 97}`,
    created_at: "2026-01-01T00:00:00+00:00",
    updated_at: "2026-01-01T00:00:00+00:00",
    model: "m",
    provider: "p",
    skills: [],
    context_tokens: null,
  }));
}

export const ratio = (a, b) => (b > 0 ? a / b : Infinity);
