// Starts the loopback remote agent server (tarnwick-remote-agent, built beside
// the bridge harness): our whole agent behind WebSocket frames, pointed at a
// scripted provider, optionally behind a bearer token.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { configFor } from "./harness.mjs";

/** The program beside the harness binary, or null when it is not built. */
export function findRemoteAgent(harnessBinary) {
  if (!harnessBinary) return null;
  const candidate = path.join(path.dirname(harnessBinary), "tarnwick-remote-agent");
  return existsSync(candidate) ? candidate : null;
}

/** Resolves with { url, stop() } once the server listens. */
export async function startRemoteAgent(binary, { providerUrl, token } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "tw-remote-"));
  for (const sub of ["data", "work"]) mkdirSync(path.join(dir, sub), { mode: 0o700 });
  const config = path.join(dir, "config.toml");
  writeFileSync(config, configFor(providerUrl ?? "http://127.0.0.1:9/v1"), { mode: 0o600 });
  const args = ["--config", config, "--data", path.join(dir, "data"), "--work", path.join(dir, "work")];
  if (token) args.push("--token", token);
  const env = { ...process.env, HOME: dir, NO_PROXY: "*" };
  for (const v of ["HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"]) delete env[v];
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const { url } = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`remote agent exited with ${code}: ${stderr}`)));
  });
  return {
    url,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const force = setTimeout(() => child.kill("SIGKILL"), 10_000);
        await exited;
        clearTimeout(force);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
