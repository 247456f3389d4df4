// The settings view against the real backend: every tab's edits reach the files
// in the backend's home, read back from disk.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { backendCall, openPage, screenshot } from "./support/browser.mjs";
import { harnessBinary, startStack, waitForAgent } from "./support/fixture.mjs";
import { findRemoteAgent, startRemoteAgent } from "./support/remote_agent.mjs";
import { posted, readText, readToml, recordCommands, waitForPosted } from "./support/files.mjs";
import { within } from "./support/within.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const everything = path.join(repo, "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
// Marks this file's MCP server among the machine's processes, so the test can kill it.
const marker = `tw-settings-test-${process.pid}`;
if (!existsSync(everything)) throw new Error(`tests/peers is not installed (npm ci there): no ${everything}`);
const remoteAgent = findRemoteAgent(harnessBinary);

function mcpServerPid() {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").includes(marker)) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

async function openSettings(stack, tab) {
  const context = await stack.browser.newContext({ viewport: { width: 1200, height: 800 } });
  await recordCommands(context);
  const opened = await openPage(stack.browser, stack.harness, { context });
  const { page } = opened;
  await waitForAgent(page);
  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  if (tab) await page.getByRole("tab", { name: tab, exact: true }).click();
  return opened;
}

function saveButton(page) {
  return page.getByRole("button", { name: /^(Save|Saving…)$/ });
}

describe("settings", () => {
  let stack;
  before(async () => {
    stack = await startStack({
      extraConfig: [
        "max_iterations = 10",
        'default_skills = ["alpha"]',
        "",
        "[mcp_servers.everything]",
        'command = "node"',
        `args = ["${everything}", "stdio", "${marker}"]`,
        "",
        "[mcp_servers.broken]",
        'command = "/bin/false"',
      ].join("\n"),
      files: {
        ".tarnwick/skills/alpha.md": "Alpha instructions.\n",
        ".tarnwick/skills/beta.md": "Beta instructions.\n",
        ".tarnwick/system.md": "You are a test agent.\n",
      },
    });
  });
  after(async () => stack?.stop());

  it("saves General settings to config.toml and restarts the agent", async () => {
    const { page, context, errors } = await openSettings(stack);
    try {
      const tab = page.getByTestId("general-tab");
      await tab.getByRole("button", { name: "beta" }).waitFor();
      // The skills may be listed before the configuration's defaults arrive.
      await tab.getByRole("button", { name: "alpha", pressed: true }).waitFor();
      await page.getByText("tarnwick 0.5.1").waitFor();
      assert.ok(await saveButton(page).isDisabled(), "nothing to save before an edit");
      await screenshot(page, "settings-general");

      await page.getByLabel("Max iterations").fill("25");
      await page.getByRole("switch").click();
      await tab.getByRole("button", { name: "beta" }).click();
      await tab.getByRole("button", { name: "alpha" }).click();
      const restarts = (await posted(page)).filter((c) => c === "restart_agent").length;
      await saveButton(page).click();
      await waitForPosted(page, "restart_agent", restarts);
      await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Save" && b.disabled));

      const toml = readToml(stack.harness.home);
      assert.equal(toml.max_iterations, 25);
      assert.equal(toml.allow_shell, false);
      assert.deepEqual(toml.default_skills, ["beta"]);
      assert.equal(toml.default_provider, "scripted", "the default provider is sent back unchanged");
      assert.equal(await page.getByTestId("general-error").textContent(), "");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("keeps Max iterations when its field is emptied and refuses zero", async () => {
    const { page, context, errors } = await openSettings(stack);
    try {
      const before = readToml(stack.harness.home).max_iterations;
      const field = page.getByLabel("Max iterations");
      await page.waitForFunction((v) => document.querySelector("#max-iterations")?.value === String(v), before);
      const message = page.getByTestId("general-error");

      await field.fill("");
      assert.ok(await saveButton(page).isDisabled(), "an empty field changes nothing");
      assert.equal(await message.textContent(), "");
      await field.blur();
      assert.equal(await field.inputValue(), String(before), "the standing value shows again");

      await field.fill("0");
      await message.filter({ hasText: "Max iterations must be a whole number of at least 1." }).waitFor();
      assert.ok(await saveButton(page).isDisabled());
      assert.equal(await field.inputValue(), "0", "the refused text stays to be mended");
      await screenshot(page, "settings-general-zero-iterations");

      await field.fill(String(before + 1));
      assert.equal(await message.textContent(), "");
      const restarts = (await posted(page)).filter((c) => c === "restart_agent").length;
      await saveButton(page).click();
      await waitForPosted(page, "restart_agent", restarts);
      assert.equal(readToml(stack.harness.home).max_iterations, before + 1);
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("saves the system prompt without a restart, with Discard and Save following the draft", async () => {
    const { page, context } = await openSettings(stack, "System Prompt");
    try {
      const editor = page.getByLabel("system.md");
      await page.getByTestId("file-path").filter({ hasText: "system.md" }).waitFor();
      // The file's caption names it (not a class list in its place).
      await page.getByText("System prompt file", { exact: true }).waitFor();
      assert.equal(await editor.inputValue(), "You are a test agent.\n");
      const discard = page.getByRole("button", { name: "Discard" });
      assert.ok(await discard.isDisabled());
      await editor.press("End");
      await editor.pressSequentially("x");
      assert.ok(await discard.isEnabled());
      await editor.press("Backspace");
      assert.ok(await discard.isDisabled(), "typing and deleting again is not a change");

      await editor.fill("You are a careful agent.\n");
      await screenshot(page, "settings-system-prompt");
      await saveButton(page).click();
      await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === "Save" && b.disabled));
      assert.equal(readText(stack.harness.home, ".tarnwick/system.md"), "You are a careful agent.\n");
      assert.ok(!(await posted(page)).includes("restart_agent"));
    } finally {
      await context.close();
    }
  });

  it("saves the raw file on Advanced, restarts, and the General draft follows", async () => {
    const { page, context } = await openSettings(stack, "Advanced");
    try {
      const editor = page.getByLabel("config.toml");
      await page.getByTestId("file-path").filter({ hasText: "config.toml" }).waitFor();
      await page.getByText("Config file", { exact: true }).waitFor();
      await page.waitForFunction(() => document.querySelector("#config-editor")?.value.includes("[providers.scripted]"));
      const text = await editor.inputValue();
      await editor.fill(text.replace(/max_iterations = \d+/, "max_iterations = 7"));
      // Leaving the tab drops the unsaved edit.
      await page.getByRole("tab", { name: "Tools" }).click();
      await page.getByRole("tab", { name: "Advanced" }).click();
      assert.equal(await page.getByLabel("config.toml").inputValue(), text);

      await page.getByLabel("config.toml").fill(text.replace(/max_iterations = \d+/, "max_iterations = 7"));
      await screenshot(page, "settings-advanced");
      await saveButton(page).click();
      await waitForPosted(page, "restart_agent");
      await page.getByRole("tab", { name: "General" }).click();
      await page.waitForFunction(() => document.querySelector("#max-iterations")?.value === "7");
      assert.equal(readToml(stack.harness.home).max_iterations, 7);

      // A file the agent cannot start from is still written, with the fixed text.
      await page.getByRole("tab", { name: "Advanced" }).click();
      await page.getByLabel("config.toml").fill(text.replace(/max_iterations = \d+/, 'max_iterations = "many"'));
      await saveButton(page).click();
      await page.getByTestId("advanced-error").waitFor();
      // With the reason the agent gave.
      assert.match(
        (await page.getByTestId("advanced-error").textContent()).trim(),
        /^Saved, but the agent failed to restart with the new config: TOML parse error: .*max_iterations/s,
      );
      assert.match(readText(stack.harness.home, ".tarnwick/config.toml"), /max_iterations = "many"/);
      await page.getByLabel("config.toml").fill(text);
      await saveButton(page).click();
      await page.getByTestId("advanced-error").waitFor({ state: "detached" });
    } finally {
      await context.close();
    }
  });

  it("enables a preset, stores and clears its key without showing it, and sets the default", async () => {
    const { page, context, errors } = await openSettings(stack, "Providers");
    try {
      const card = page.locator('[data-testid=provider-card][data-provider="openai"]');
      await card.waitFor();
      await card.getByRole("switch").click();
      await card.getByTestId("api-key").waitFor();
      assert.deepEqual(readToml(stack.harness.home).providers.openai.models, ["gpt-4o", "gpt-4-turbo", "gpt-3.5-turbo"]);

      const key = "sk-test-0123456789";
      await card.getByTestId("api-key").fill(key);
      await card.getByRole("button", { name: "Save" }).click();
      await card.locator('[placeholder="•••••••••••••••• (configured)"]').waitFor();
      assert.equal(readToml(stack.harness.home).providers.openai.api_key, key);
      assert.equal(await card.getByTestId("api-key").inputValue(), "");
      assert.ok(!(await page.content()).includes(key), "the stored key never reaches the page");
      await screenshot(page, "settings-providers");

      await card.getByRole("button", { name: "Clear" }).click();
      await card.locator('[placeholder="Will be cleared on save"]').waitFor();
      await card.getByRole("button", { name: "Save" }).click();
      await card.locator('[placeholder="Not set"]').waitFor();
      assert.equal(readToml(stack.harness.home).providers.openai.api_key, undefined);

      // Typing a key and cancelling leaves nothing to save.
      await card.getByTestId("api-key").fill("typed");
      await card.getByRole("button", { name: "Cancel" }).click();
      assert.equal(await card.getByTestId("api-key").inputValue(), "");
      assert.ok(await card.getByRole("button", { name: "Save" }).isDisabled());

      await card.getByRole("button", { name: "Set as default" }).click();
      await card.getByText("Default", { exact: true }).waitFor();
      assert.equal(readToml(stack.harness.home).default_provider, "openai");
      await page.locator('[data-testid=provider-card][data-provider="scripted"]').getByRole("button", { name: "Set as default" }).click();
      await card.getByRole("button", { name: "Set as default" }).waitFor();
      assert.equal(readToml(stack.harness.home).default_provider, "scripted");
      const scripted = page.locator('[data-testid=provider-card][data-provider="scripted"]');
      assert.equal(await scripted.getByTestId("remove-provider").getAttribute("title"), "Cannot remove the default provider");

      await card.getByRole("switch").click();
      await card.getByTestId("api-key").waitFor({ state: "detached" });
      assert.equal(readToml(stack.harness.home).providers.openai, undefined);
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("checks the custom-provider dialog in order and adds and removes a provider", async () => {
    const { page, context } = await openSettings(stack, "Providers");
    try {
      const dialog = page.getByTestId("custom-provider-dialog");
      const rows = [
        { name: "", base: "", model: "", error: "Name is required" },
        { name: "my provider", base: "", model: "", error: "Lowercase alphanumeric, hyphens and underscores only" },
        { name: "my.provider", base: "", model: "", error: "Lowercase alphanumeric, hyphens and underscores only" },
        { name: "Scripted", base: "", model: "", error: "A provider with this name already exists" },
        { name: "local-box", base: "  ", model: "", error: "API base URL is required" },
        { name: "local-box", base: "http://127.0.0.1:9/v1", model: "", error: "Add at least one model" },
      ];
      for (const row of rows) {
        await page.getByRole("button", { name: "+ Custom provider" }).click();
        await dialog.getByPlaceholder("e.g. openrouter", { exact: true }).fill(row.name);
        await dialog.getByPlaceholder("e.g. https://openrouter.ai/api/v1").fill(row.base);
        await dialog.getByRole("button", { name: "Add", exact: true }).click();
        assert.equal(await dialog.getByTestId("dialog-error").textContent(), row.error, JSON.stringify(row));
        await dialog.getByRole("button", { name: "Cancel" }).click();
        await dialog.waitFor({ state: "detached" });
      }
      assert.ok(!(await posted(page)).includes("save_provider"), "a failed check sends nothing");

      // A preset name that is not configured passes, and the API type fills its base URL.
      await page.getByRole("button", { name: "+ Custom provider" }).click();
      await dialog.getByRole("combobox", { name: "API type" }).click();
      await page.getByRole("option", { name: "OpenAI", exact: true }).click();
      assert.equal(await dialog.getByPlaceholder("e.g. https://openrouter.ai/api/v1").inputValue(), "https://api.openai.com/v1");
      await dialog.getByRole("combobox", { name: "API type" }).click();
      await page.getByRole("option", { name: "OpenAI-compatible" }).click();
      assert.equal(await dialog.getByPlaceholder("e.g. https://openrouter.ai/api/v1").inputValue(), "");

      // Capitals are lowered; the model left in the entry field is added and made the default.
      await dialog.getByPlaceholder("e.g. openrouter", { exact: true }).fill("Local-Box");
      await dialog.getByPlaceholder("e.g. https://openrouter.ai/api/v1").fill(" http://127.0.0.1:9/v1 ");
      await dialog.getByPlaceholder("Model id, e.g. llama-3.3-70b").fill("first");
      await dialog.getByPlaceholder("Model id, e.g. llama-3.3-70b").press("Enter");
      await dialog.getByPlaceholder("Model id, e.g. llama-3.3-70b").fill("first");
      await dialog.getByPlaceholder("Model id, e.g. llama-3.3-70b").press("Enter");
      assert.equal(await dialog.getByTestId("model-chip").count(), 1, "a model already listed is not added twice");
      assert.equal(await dialog.getByPlaceholder("Model id, e.g. llama-3.3-70b").inputValue(), "first");
      await dialog.getByPlaceholder("Model id, e.g. llama-3.3-70b").fill("second");
      await dialog.getByPlaceholder("e.g. OPENROUTER_API_KEY").fill("LOCAL_BOX_KEY");
      await screenshot(page, "settings-custom-provider-dialog");
      await dialog.getByRole("button", { name: "Add", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      const stored = readToml(stack.harness.home).providers["local-box"];
      assert.equal(stored.api_base, "http://127.0.0.1:9/v1");
      assert.deepEqual(stored.models, ["first", "second"]);
      assert.equal(stored.default_model, "first");
      assert.equal(stored.env_var, "LOCAL_BOX_KEY");

      const card = page.locator('[data-testid=provider-card][data-provider="local-box"]');
      await card.locator("p", { hasText: "OpenAI-compatible" }).waitFor();
      await card.getByTestId("remove-provider").click();
      await card.waitFor({ state: "detached" });
      assert.equal(readToml(stack.harness.home).providers["local-box"], undefined);
    } finally {
      await context.close();
    }
  });

  it("creates, edits and deletes skills and subagent profiles on disk", async () => {
    const { page, context } = await openSettings(stack, "Skills");
    try {
      const home = stack.harness.home;
      const skills = page.getByTestId("skills-tab");
      await skills.locator("[data-testid=file-row][data-name=alpha]").waitFor();
      await skills.getByRole("button", { name: "+ New" }).click();
      assert.equal(await skills.getByTestId("content-editor").inputValue(), "Describe the instructions this skill injects into the agent's system prompt.\n");
      await skills.getByRole("button", { name: "Save" }).click();
      assert.equal(await skills.getByTestId("editor-error").textContent(), "Name is required");
      await skills.getByTestId("name-field").fill("a..b");
      await skills.getByRole("button", { name: "Save" }).click();
      assert.equal(await skills.getByTestId("editor-error").textContent(), "Name must be a single path component — letters, digits, dots, hyphens; no '/' or '..'");
      await skills.getByTestId("name-field").fill("release-1.2");
      await skills.getByTestId("content-editor").fill("Release steps.\n");
      await screenshot(page, "settings-skills-editor");
      await skills.getByRole("button", { name: "Save" }).click();
      await skills.locator('[data-testid=file-row][data-name="release-1.2"]').waitFor();
      assert.equal(readText(home, ".tarnwick/skills/release-1.2.md"), "Release steps.\n");
      await screenshot(page, "settings-skills");

      await skills.locator('[data-testid=file-row][data-name="release-1.2"]').click();
      assert.equal(await skills.getByTestId("content-editor").inputValue(), "Release steps.\n");
      await skills.getByTestId("content-editor").fill("Release steps, revised.\n");
      await skills.getByRole("button", { name: "Save" }).click();
      await skills.locator('[data-testid=file-row][data-name="release-1.2"]').waitFor();
      assert.equal(readText(home, ".tarnwick/skills/release-1.2.md"), "Release steps, revised.\n");
      await skills.locator('[data-testid=file-row][data-name="release-1.2"]').click();
      await skills.getByRole("button", { name: "Delete" }).click();
      await skills.locator("[data-testid=file-row][data-name=alpha]").waitFor();
      await skills.locator('[data-testid=file-row][data-name="release-1.2"]').waitFor({ state: "detached" });
      assert.equal(readText(home, ".tarnwick/skills/release-1.2.md"), null);

      await page.getByRole("tab", { name: "Subagents" }).click();
      const agents = page.getByTestId("subagents-tab");
      await agents.getByText("No subagent profiles yet").waitFor();
      await screenshot(page, "settings-subagents-empty");
      await agents.getByRole("button", { name: "Create first subagent" }).click();
      await agents.getByTestId("name-field").fill("Reviewer");
      await agents.getByRole("button", { name: "Save" }).click();
      assert.equal(await agents.getByTestId("editor-error").textContent(), "Name must be lowercase alphanumeric with hyphens/underscores only");
      await agents.getByTestId("name-field").fill("reviewer");
      const profile = (await agents.getByTestId("content-editor").inputValue())
        .replace('description = ""', 'description = "Reads diffs"')
        .replace('model = ""', 'model = "script-2"')
        .replace("tools = []", 'tools = ["read_file", "grep"]');
      await agents.getByTestId("content-editor").fill(profile);
      await agents.getByRole("button", { name: "Save" }).click();
      const row = agents.locator("[data-testid=file-row][data-name=reviewer]");
      await row.waitFor();
      assert.equal(readText(home, ".tarnwick/agents/reviewer.md"), profile);
      await row.getByText("Reads diffs").waitFor();
      await row.getByText("2 tools").waitFor();
      await screenshot(page, "settings-subagents");

      // An open editor survives a tab switch.
      await row.click();
      await agents.getByTestId("content-editor").fill(profile.replace("Reads diffs", "Reads patches"));
      await page.getByRole("tab", { name: "Tools" }).click();
      await page.getByRole("tab", { name: "Subagents" }).click();
      assert.ok((await agents.getByTestId("content-editor").inputValue()).includes("Reads patches"));
      await agents.getByRole("button", { name: "Save" }).click();
      await row.getByText("Reads patches").waitFor();
      assert.ok(readText(home, ".tarnwick/agents/reviewer.md").includes("Reads patches"));
      await row.click();
      await agents.getByRole("button", { name: "Delete" }).click();
      await agents.getByText("No subagent profiles yet").waitFor();
      assert.equal(readText(home, ".tarnwick/agents/reviewer.md"), null);
    } finally {
      await context.close();
    }
  });

  it("lists tools and MCP servers from a real server, and one that failed or was killed shows disconnected", async () => {
    const { page, context } = await openSettings(stack, "Tools");
    try {
      const tools = page.getByTestId("tools-tab");
      await tools.getByText("read_file", { exact: true }).waitFor();
      const count = await tools.getByTestId("tool-row").count();
      assert.match(await tools.getByRole("heading").textContent(), new RegExp(`^Available Tools \\(${count}\\)$`));
      await screenshot(page, "settings-tools");

      await page.getByRole("tab", { name: "MCP" }).click();
      const server = page.locator("[data-testid=mcp-server][data-server=everything]");
      await server.waitFor();
      assert.match(await server.getByTestId("mcp-detail").textContent(), /^stdio · \d+ tools$/);
      assert.match(await server.getByTestId("status-dot").getAttribute("class"), /bg-green-500/);
      await screenshot(page, "settings-mcp");
      await page.getByRole("button", { name: "+ Add server" }).click();
      await page.getByTestId("advanced-tab").waitFor();

      // A server that could not start shows red with its failure in place of the counts.
      await page.getByRole("tab", { name: "MCP" }).click();
      const broken = page.locator("[data-testid=mcp-server][data-server=broken]");
      assert.match(await broken.getByTestId("status-dot").getAttribute("class"), /bg-red-500/);
      assert.equal(
        (await broken.getByTestId("mcp-detail").textContent()).trim(),
        "MCP stdio connect to 'broken' failed: connection closed: the server exited with code 1",
      );

      // A server killed while the agent runs shows disconnected after a refresh (a new
      // page load); the agent learns of the death on its own time, so reload until then.
      const pid = mcpServerPid();
      assert.ok(pid, "the MCP server runs");
      process.kill(pid, "SIGKILL");
      await within("the killed MCP server to show disconnected after a reload", async () => {
        for (;;) {
          await page.reload(); // stays on the settings route
          await page.getByRole("tab", { name: "MCP" }).click();
          await server.waitFor();
          if ((await server.getByTestId("status-dot").getAttribute("class")).includes("bg-red-500")) return;
        }
      }, 60_000);
      assert.match(await server.getByTestId("mcp-detail").textContent(), /killed by signal 9/);
      await screenshot(page, "settings-mcp-disconnected");
    } finally {
      await context.close();
    }
  });

  it("shows the embedded connection and checks the remote-connection dialog", async () => {
    const { page, context } = await openSettings(stack, "Connections");
    try {
      const card = page.locator("[data-testid=connection-card][data-connection=embedded]");
      await card.getByText("In-process").waitFor();
      await card.getByTestId("work-dir").waitFor();
      assert.equal(await card.getByTestId("status-dot").getAttribute("title"), "Connected");
      assert.equal(await card.getByRole("button").count(), 0, "the embedded card has no footer");
      await screenshot(page, "settings-connections");

      const dialog = page.getByTestId("connection-dialog");
      for (const [name, url, text] of [
        ["", "http://127.0.0.1:9", "Name is required"],
        ["Box", "   ", "URL is required"],
      ]) {
        await page.getByRole("button", { name: "+ Remote connection" }).click();
        await dialog.getByPlaceholder("e.g. Home server").fill(name);
        await dialog.getByPlaceholder("http://host:port").fill(url);
        await dialog.getByRole("button", { name: "Add", exact: true }).click();
        assert.equal(await dialog.getByTestId("dialog-error").textContent(), text);
        await dialog.getByRole("button", { name: "Cancel" }).click();
      }
      // The backend's own refusal stays in the open dialog.
      await page.getByRole("button", { name: "+ Remote connection" }).click();
      await dialog.getByPlaceholder("e.g. Home server").fill("Nowhere");
      await dialog.getByPlaceholder("http://host:port").fill("http://127.0.0.1:9");
      await dialog.getByPlaceholder("http://host:port").press("Enter");
      await dialog.getByTestId("dialog-error").waitFor();
      await screenshot(page, "settings-connection-dialog-error");
      assert.equal(readText(stack.harness.home, ".local/share/io.app.tarnwick/connections.json")?.includes("Nowhere") ?? false, false);
    } finally {
      await context.close();
    }
  });

  it("shows a stored remote connection that cannot be reached, retries it and removes it from the file", async () => {
    const id = "0b5f3c1e-8d2a-4f6b-9c7e-1a2b3c4d5e6f";
    const file = ".local/share/io.app.tarnwick/connections.json";
    const remote = await startStack({
      files: { [file]: JSON.stringify([{ id, name: "Lab", url: "http://127.0.0.1:9" }], null, 2) },
    });
    try {
      const { page, context } = await openSettings(remote, "Connections");
      const card = page.locator(`[data-testid=connection-card][data-connection="${id}"]`);
      await card.getByText("Remote (WebSocket)").waitFor();
      await card.getByText("http://127.0.0.1:9").waitFor();
      assert.equal(await card.getByTestId("status-dot").getAttribute("title"), "Disconnected");
      // The failed reconnection at start-up is kept on the card, cut to a line until clicked.
      const failure = card.getByTestId("connection-failure");
      await failure.waitFor();
      assert.equal(await failure.getAttribute("title"), "Click to show the full error");
      await failure.click();
      assert.equal(await failure.getAttribute("title"), null);
      assert.equal(await card.getByRole("button", { name: "Disconnect", exact: true }).count(), 0);
      await card.getByText("Session delete isn’t supported on remote connections yet.").waitFor();
      await screenshot(page, "settings-connections-remote");

      await card.getByRole("button", { name: "Connect", exact: true }).click();
      await failure.waitFor();
      await card.getByRole("button", { name: "Remove" }).click();
      await card.waitFor({ state: "detached" });
      assert.deepEqual(JSON.parse(readText(remote.harness.home, file)), []);
      await context.close();
    } finally {
      await remote.stop();
    }
  });

  it("adds, disconnects, connects and removes a connection to a running remote agent; a failed Reconnect shows it down", async () => {
    const token = "remote-secret-token";
    const server = await startRemoteAgent(remoteAgent, { providerUrl: stack.provider.url, token });
    const file = ".local/share/io.app.tarnwick/connections.json";
    const { page, context } = await openSettings(stack, "Connections");
    try {
      await page.getByRole("button", { name: "+ Remote connection" }).click();
      const dialog = page.getByTestId("connection-dialog");
      await dialog.getByPlaceholder("e.g. Home server").fill("Lab box");
      await dialog.getByPlaceholder("http://host:port").fill(server.url);
      await dialog.getByPlaceholder("Bearer token, if required").fill(token);
      await dialog.getByRole("button", { name: "Add", exact: true }).click();
      await dialog.waitFor({ state: "detached" });

      const card = page.locator("[data-testid=connection-card]").filter({ hasText: "Lab box" });
      await card.getByText("Remote (WebSocket)").waitFor();
      const dot = card.getByTestId("status-dot");
      assert.equal(await dot.getAttribute("title"), "Connected");
      // The remote agent's own work directory, asked over its REST side.
      await card.getByTestId("work-dir").filter({ hasText: "/work" }).waitFor();
      const stored = JSON.parse(readText(stack.harness.home, file));
      assert.deepEqual(stored.map((r) => [r.name, r.url]), [["Lab box", server.url]]);
      const id = stored[0].id;
      assert.equal(await card.getAttribute("data-connection"), id);
      await screenshot(page, "settings-connections-remote-connected");

      await card.getByRole("button", { name: "Disconnect", exact: true }).click();
      await card.getByRole("button", { name: "Connect", exact: true }).waitFor();
      assert.equal(await dot.getAttribute("title"), "Disconnected");
      // A disconnected connection stays in the file, to be connected again.
      assert.equal(JSON.parse(readText(stack.harness.home, file)).length, 1);

      await card.getByRole("button", { name: "Connect", exact: true }).click();
      await card.getByRole("button", { name: "Disconnect", exact: true }).waitFor();
      assert.equal(await dot.getAttribute("title"), "Connected");

      // A Reconnect from the sidebar that cannot dial leaves it as the backend has it: disconnected.
      await page.getByRole("button", { name: "Close" }).click();
      const row = page.locator(`[data-testid=remote-connection][data-connection="${id}"]`);
      await row.getByTitle("Connected", { exact: true }).waitFor();
      await server.stop();
      await row.getByRole("button", { name: "Reconnect" }).click();
      await row.getByTitle("Disconnected", { exact: true }).waitFor();
      assert.equal(await row.getByRole("button", { name: "New session" }).count(), 0);
      const listed = await backendCall(page, stack.harness, "list_connections");
      assert.equal(listed.find((c) => c.id === id)?.status, "disconnected");
      await screenshot(page, "sidebar-failed-reconnect");
      await page.getByRole("link", { name: "Settings" }).click();
      await page.getByRole("tab", { name: "Connections", exact: true }).click();
      await card.getByRole("button", { name: "Connect", exact: true }).waitFor();

      await card.getByRole("button", { name: "Remove" }).click();
      await card.waitFor({ state: "detached" });
      assert.deepEqual(JSON.parse(readText(stack.harness.home, file)), []);
      // The embedded connection is untouched.
      assert.equal(
        await page.locator("[data-testid=connection-card][data-connection=embedded] [data-testid=status-dot]").getAttribute("title"),
        "Connected",
      );
    } finally {
      await context.close();
      await server.stop();
    }
  });
});
