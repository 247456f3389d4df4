// A new user's first mistakes: a configuration the agent cannot start with is
// shown where the user looks and can be mended in Settings without restarting
// the program, a save the agent cannot start with says why on its own tab, and
// a prompt the agent did not take stays in the composer.
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { backendCall, launchBrowser, openPage, screenshot } from "./support/browser.mjs";
import { readToml } from "./support/files.mjs";
import { harnessBinary } from "./support/fixture.mjs";
import { configFor, startHarness } from "./support/harness.mjs";
import { startProvider } from "./support/provider.mjs";

const HTTP_KEY = "uses http:// but has an API key configured";

// A conversation stored by an earlier run, as the agent writes its header.
function storedSession(title) {
  const id = randomUUID();
  const at = "2026-12-01T10:00:00Z";
  const header = { meta: { id, created_at: at, updated_at: at, title } };
  return { [`.tarnwick/history/${id}.json`]: JSON.stringify(header, null, 2) };
}

describe("first start", () => {
  let provider, browser, harness;
  before(async () => {
    provider = await startProvider();
    browser = await launchBrowser();
  });
  afterEach(async () => {
    await harness?.stop();
    harness = undefined;
    provider.reset();
  });
  after(async () => {
    await browser?.close();
    await provider?.close();
  });

  async function start(config, files = {}) {
    harness = await startHarness(harnessBinary, { files: { ".tarnwick/config.toml": config, ...files } });
    return openPage(browser, harness);
  }

  async function openSettingsTab(page, name) {
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("tab", { name, exact: true }).click();
  }

  async function sendAndSeeAnswer(page, text, answer) {
    provider.script([{ text: answer }]);
    await page.getByTestId("composer-input").fill(text);
    await page.keyboard.press("Enter");
    await page.getByTestId("markdown").getByText(answer).waitFor();
  }

  it("chats from the welcome composer with a provider whose models list is empty", async () => {
    // The guide's first example, at the scripted server.
    const glance = `default_provider = "local"\n\n[providers.local]\napi_base = "${provider.url}"\ndefault_model = "llama3"\nmodels = []\n`;
    const { page, context, errors } = await start(glance);
    try {
      await page.getByTestId("model-button").filter({ hasText: "llama3" }).waitFor();
      await page.getByTestId("model-button").click();
      await page.getByRole("menuitem", { name: "llama3" }).waitFor();
      await page.keyboard.press("Escape");
      const seen = provider.requests.length;
      await sendAndSeeAnswer(page, "Hello", "Hi from llama3.");
      const requests = await provider.waitForRequests(seen + 1);
      assert.equal(requests[seen].body.model, "llama3");
      assert.equal(await page.getByTestId("notice").count(), 0);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("shows why the agent did not start, keeps the history listed, and starts it once the key is cleared", async () => {
    const { page, context, errors } = await start(`${configFor(provider.url)}api_key = "sk-typed"\n`, storedSession("Earlier chat"));
    try {
      const failure = page.getByTestId("agent-failure");
      await failure.filter({ hasText: HTTP_KEY }).waitFor();
      assert.match(await failure.textContent(), /embedded connection unavailable: Config error: Provider 'scripted'/);
      // The status line gives the reason too, never a lookup that goes on for ever.
      await page.getByTestId("status-line").filter({ hasText: HTTP_KEY }).waitFor();
      assert.equal(await page.getByText("Resolving work directory…").count(), 0);
      await page.getByTestId("session-row").filter({ hasText: "Earlier chat" }).waitFor();
      await screenshot(page, "first-start-failed");
      // Commands that need the agent answer with the reason.
      await assert.rejects(backendCall(page, harness, "list_models", {}), new RegExp(HTTP_KEY));
      assert.match(harness.stderr(), /embedded connection unavailable: Config error: Provider 'scripted'/);

      await openSettingsTab(page, "Providers");
      await page.getByTestId("settings-view").getByTestId("agent-failure").filter({ hasText: HTTP_KEY }).waitFor();
      const card = page.locator('[data-testid=provider-card][data-provider="scripted"]');
      await card.getByRole("button", { name: "Clear" }).click();
      await card.getByRole("button", { name: "Save" }).click();
      await page.getByTestId("agent-failure").waitFor({ state: "detached" });
      assert.equal(await page.getByTestId("provider-save-error").count(), 0);
      assert.equal(readToml(harness.home).providers.scripted.api_key, undefined);

      await page.getByRole("button", { name: "Close" }).click();
      await page.getByTestId("model-button").filter({ hasText: "script-1" }).waitFor();
      await page.getByTestId("status-line").locator(".font-mono").waitFor();
      await sendAndSeeAnswer(page, "Hello again", "The agent is up.");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("starts the agent when the file is corrected on Advanced", async () => {
    const broken = configFor(provider.url).replace('default_provider = "scripted"', 'default_provider = "scriptd"');
    const { page, context } = await start(broken);
    try {
      await page.getByTestId("agent-failure").filter({ hasText: "Provider 'scriptd' not found in config" }).waitFor();
      await openSettingsTab(page, "Advanced");
      await page.waitForFunction(() => document.querySelector("#config-editor")?.value.includes("scriptd"));
      const editor = page.getByLabel("config.toml");
      await editor.fill((await editor.inputValue()).replace('"scriptd"', '"scripted"'));
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await page.getByTestId("agent-failure").waitFor({ state: "detached" });
      assert.equal(await page.getByTestId("advanced-error").count(), 0);
      await page.getByRole("button", { name: "Close" }).click();
      await sendAndSeeAnswer(page, "Are you there?", "Started from the mended file.");
    } finally {
      await context.close();
    }
  });

  it("shows on Providers why a saved key keeps the agent from restarting", async () => {
    const { page, context } = await start(configFor(provider.url));
    try {
      await page.getByTestId("model-button").filter({ hasText: "script-1" }).waitFor();
      await openSettingsTab(page, "Providers");
      const card = page.locator('[data-testid=provider-card][data-provider="scripted"]');
      await card.getByTestId("api-key").fill("sk-typed");
      await card.getByRole("button", { name: "Save" }).click();
      // On the card the user saved.
      const shown = card.getByTestId("provider-save-error");
      await shown.filter({ hasText: HTTP_KEY }).waitFor();
      assert.match(await shown.textContent(), /Saved, but the agent failed to restart with the new provider: Config error: Provider 'scripted'/);
      await shown.scrollIntoViewIfNeeded();
      await screenshot(page, "first-start-provider-save-failed");
      await page.getByRole("tab", { name: "General" }).click();
      assert.equal((await page.getByTestId("general-error").textContent()).trim(), "");
    } finally {
      await context.close();
    }
  });

  it("keeps the typed text when the prompt fails or the session cannot be made", async () => {
    const first = await start(configFor(provider.url));
    try {
      const { page } = first;
      await page.getByTestId("model-button").filter({ hasText: "script-1" }).waitFor();
      const body = '{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}';
      provider.script({ status: 401, body });
      const input = page.getByTestId("composer-input");
      await input.fill("Answer me");
      await page.keyboard.press("Enter");
      // The provider's own message, as the guide shows it.
      await page.getByTestId("notice").filter({ hasText: `HTTP 401: ${body}` }).waitFor();
      assert.equal((await page.getByTestId("notice").textContent()).trim(), `HTTP 401: ${body}`);
      assert.equal(await input.inputValue(), "Answer me");
    } finally {
      await first.context.close();
    }
    await harness.stop();

    const { page, context } = await start(`${configFor(provider.url)}api_key = "sk-typed"\n`);
    try {
      await page.getByTestId("agent-failure").waitFor();
      const input = page.getByTestId("composer-input");
      await input.fill("My first question");
      await page.keyboard.press("Enter");
      await page.getByTestId("notice").filter({ hasText: "Failed to create session" }).waitFor();
      assert.equal(await input.inputValue(), "My first question");
    } finally {
      await context.close();
    }
  });
});
