// Starts the loopback remote agent server (tarnwick-remote-agent, built beside
// the bridge harness): our whole agent behind WebSocket frames, pointed at a
// scripted provider, optionally behind a bearer token.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { configFor, loopbackEnv, spawnAnnouncing, stopChild } from "./harness.mjs";

/** The program beside the harness binary; throws when it is not built. */
export function findRemoteAgent(harnessBinary) {
  const candidate = path.join(path.dirname(harnessBinary), "tarnwick-remote-agent");
  if (!existsSync(candidate)) throw new Error(`tarnwick-remote-agent is not built beside the harness: no ${candidate}`);
  return candidate;
}

/** Resolves with { url, stop() } once the server listens. */
export async function startRemoteAgent(binary, { providerUrl, token } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "tw-remote-"));
  for (const sub of ["data", "work"]) mkdirSync(path.join(dir, sub), { mode: 0o700 });
  const config = path.join(dir, "config.toml");
  writeFileSync(config, configFor(providerUrl ?? "http://127.0.0.1:9/v1"), { mode: 0o600 });
  const args = ["--config", config, "--data", path.join(dir, "data"), "--work", path.join(dir, "work")];
  if (token) args.push("--token", token);
  const { child, announced } = await spawnAnnouncing(binary, args, loopbackEnv({ HOME: dir }));
  return {
    url: announced.url,
    async stop() {
      await stopChild(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
