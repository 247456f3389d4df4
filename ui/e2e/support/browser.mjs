// Headless Chromium (the system's) driving the built page as the harness serves it.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../build/ui-shots");

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TW_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-gpu",
    ],
  });
}

// The window's own bridge script (the harness hands it over with its address),
// over the harness's WebSocket: the page gets `window.__tarnwick` exactly as the
// window makes it, requests leave through the same message handler as JSON text,
// and the messages down arrive through `deliver` as the JSON text of an array,
// so `receive` is handed objects, as in the window. Only the message handler and
// the batching stand in for the window's; they decide nothing.
function shimScript(harness) {
  return `(() => {
  // Only the page the harness serves gets the bridge (not the blank page before it).
  if (location.host !== ${JSON.stringify(new URL(harness.ws).host)}) return;
  const socket = new WebSocket(${JSON.stringify(harness.ws)});
  const queue = [];
  socket.addEventListener("open", () => {
    for (const text of queue.splice(0)) socket.send(text);
  });
  const handler = {
    postMessage(text) {
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else queue.push(text);
    },
  };
  window.webkit = { messageHandlers: { tarnwick: handler } };
${harness.bridge_script}
  // The harness sends one message a frame; the window, a batch of them. A
  // delivery the page throws on is reported, as the window's trace does.
  socket.addEventListener("message", (e) => {
    try {
      window.__tarnwick.deliver("[" + e.data + "]");
    } catch (error) {
      window.__tarnwickDeliveryFailed(String((error && error.stack) || error));
      throw error;
    }
  });
})();`;
}

/** A page of a fresh browser context with the shim; `viewport` defaults to 1200x800. */
export async function openPage(browser, harness, { viewport = { width: 1200, height: 800 }, context } = {}) {
  const ctx = context ?? (await browser.newContext({ viewport }));
  // A page that throws on what the bridge hands it can show nothing more: it is
  // closed at once, and every wait of the test fails naming the error, instead
  // of running to its own limit.
  await ctx.exposeBinding("__tarnwickDeliveryFailed", ({ page }, error) =>
    page.close({ reason: `the page threw on a message from the bridge: ${error}` }),
  );
  await ctx.addInitScript({ content: shimScript(harness) });
  const page = await ctx.newPage();
  // Uncaught exceptions are faults; the console lines the stores write for failed
  // commands are expected texts and kept apart for the tests that look at them.
  const errors = [];
  const logged = [];
  page.on("pageerror", (err) => errors.push(err));
  page.on("console", (msg) => {
    if (msg.type() === "error") logged.push(msg.text());
  });
  await page.goto(harness.url);
  return { page, context: ctx, errors, logged };
}

/** Saves a screenshot once the page's finite animations (fades, slides) have ended. */
export async function screenshot(page, name) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
  mkdirSync(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** Runs a command on a second WebSocket of the page's origin: what a test asks the backend directly. */
export function backendCall(page, harness, cmd, args = {}) {
  return page.evaluate(
    ([ws, cmd, args]) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(ws);
        socket.onopen = () => socket.send(JSON.stringify({ id: 1, cmd, args }));
        socket.onerror = () => reject(new Error("bridge socket failed"));
        socket.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.id !== 1) return;
          socket.close();
          if ("err" in m) reject(new Error(JSON.stringify(m.err)));
          else resolve(m.ok);
        };
      }),
    [harness.ws, cmd, args],
  );
}
