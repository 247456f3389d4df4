// Starts the real backend (tarnwick-bridge-harness) with a home of its own and a
// configuration that points the agent at a scripted loopback provider.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

/** The harness binary: $TW_BRIDGE_HARNESS, else the newest one under build/; throws when there is none. */
export function findHarness() {
  const named = process.env.TW_BRIDGE_HARNESS;
  if (named) {
    if (!existsSync(named)) throw new Error(`TW_BRIDGE_HARNESS names no file: ${named} (build tarnwick-bridge-harness)`);
    return named;
  }
  const buildDir = path.join(repo, "build");
  const built = (existsSync(buildDir) ? readdirSync(buildDir) : [])
    .map((flavour) => path.join(buildDir, flavour, "bin", "tarnwick-bridge-harness"))
    .filter((candidate) => existsSync(candidate))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  if (!built.length) throw new Error(`tarnwick-bridge-harness is not built under ${buildDir} (build it, or set TW_BRIDGE_HARNESS)`);
  return built[0];
}

export function configFor(providerUrl, extra = "") {
  return [
    'default_provider = "scripted"',
    "allow_shell = true",
    extra,
    "",
    "[providers.scripted]",
    'kind = "openai_compatible"',
    `api_base = "${providerUrl}"`,
    'default_model = "script-1"',
    'models = ["script-1", "script-2"]',
    "",
  ].join("\n");
}

/**
 * Starts the harness; resolves with { url, ws, home, stop() } once it printed its
 * address. `files` maps paths under the home to their contents; `env` adds
 * variables (the harness's test-only settings).
 */
export async function startHarness(binary, { files = {}, env: extraEnv = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "tw-page-"));
  for (const [rel, text] of Object.entries(files)) {
    const full = path.join(home, rel);
    mkdirSync(path.dirname(full), { recursive: true, mode: 0o700 });
    writeFileSync(full, text, { mode: 0o600 });
  }
  const env = loopbackEnv({
    HOME: home,
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_RUNTIME_DIR: home,
    ...extraEnv,
  });
  const { child, announced, stderr } = await spawnAnnouncing(binary, [], env);
  return {
    ...announced,
    home,
    stderr,
    async stop() {
      await stopChild(child);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** The environment of our test programs: the given variables, and no proxy. */
export function loopbackEnv(extra) {
  const env = { ...process.env, NO_PROXY: "*", ...extra };
  for (const v of ["HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"]) delete env[v];
  return env;
}

/**
 * Starts one of our test programs, which announce themselves with one JSON line
 * on stdout once they listen; resolves with { child, announced, stderr() }.
 */
export async function spawnAnnouncing(binary, args, env) {
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = readline.createInterface({ input: child.stdout });
  const announced = await new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`${path.basename(binary)} exited with ${code}: ${stderr}`)));
  });
  return { child, announced, stderr: () => stderr };
}

/** SIGTERM, then SIGKILL after 10 s: a program stuck in shutdown must not outlive the test. */
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const force = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await exited;
  clearTimeout(force);
}
