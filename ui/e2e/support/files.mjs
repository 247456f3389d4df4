// What the tests read back from the backend's home: config.toml through
// Python's own TOML reader, so our writer is checked by another program.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

export function readToml(home) {
  const file = path.join(home, ".tarnwick/config.toml");
  const script = "import json, sys, tomllib; print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))";
  return JSON.parse(execFileSync("python3", ["-c", script, file], { encoding: "utf8" }));
}

export function readText(home, rel) {
  const file = path.join(home, rel);
  return existsSync(file) ? readFileSync(file, "utf8") : null;
}

/**
 * Records every command the page posts, by name, in `window.__posted` (installed
 * before the page loads): the bridge's message handler is wrapped as the shim
 * sets it, since the window's bridge object itself is frozen.
 */
export async function recordCommands(context) {
  await context.addInitScript(() => {
    const posted = [];
    window.__posted = posted;
    let webkit;
    Object.defineProperty(window, "webkit", {
      configurable: true,
      get: () => webkit,
      set(value) {
        const handler = value.messageHandlers.tarnwick;
        const post = handler.postMessage.bind(handler);
        handler.postMessage = (text) => {
          posted.push(JSON.parse(text).cmd);
          post(text);
        };
        webkit = value;
      },
    });
  });
}

export function posted(page) {
  return page.evaluate(() => window.__posted.slice());
}

/** Waits until the page has posted `cmd` more than `after` times in all. */
export function waitForPosted(page, cmd, after = 0) {
  return page.waitForFunction(([cmd, after]) => window.__posted.filter((c) => c === cmd).length > after, [cmd, after]);
}
