// One backend, one scripted provider and one browser for a file of tests.
import { beforeEach } from "node:test";
import { configFor, findHarness, startHarness } from "./harness.mjs";
import { startProvider } from "./provider.mjs";
import { launchBrowser, openPage } from "./browser.mjs";

// A missing program fails every test file that needs it, naming it.
export const harnessBinary = findHarness();

// The providers of the stacks running now. Every test of a file that imports
// this starts from a provider with no script queued and no stream held, also
// after a test that failed half-way through its scripts: what it left would
// otherwise answer the next test's prompts.
const providers = new Set();
beforeEach(() => {
  for (const provider of providers) provider.reset();
});

export async function startStack({ extraConfig = "", files = {}, env = {} } = {}) {
  const provider = await startProvider();
  providers.add(provider);
  const harness = await startHarness(harnessBinary, {
    files: { ".tarnwick/config.toml": configFor(provider.url, extraConfig), ...files },
    env,
  });
  const browser = await launchBrowser();
  return {
    provider,
    harness,
    browser,
    async stop() {
      await browser.close();
      await harness.stop();
      providers.delete(provider);
      await provider.close();
    },
  };
}

/** The page's model label once the agent's providers are listed. */
export async function waitForAgent(page) {
  await page.getByTestId("model-button").filter({ hasText: "script-1" }).waitFor();
}

/** A page of the stack's backend, its agent ready and a new local session open. */
export async function openWithNewSession(stack) {
  const opened = await openPage(stack.browser, stack.harness);
  await waitForAgent(opened.page);
  await opened.page.getByTestId("new-local-session").click();
  await opened.page.getByTestId("session-row").filter({ hasText: "New session" }).first().waitFor();
  return opened;
}

/** Types `text` into the composer and sends it, as a user does. */
export async function send(page, text) {
  await page.getByTestId("composer-input").fill(text);
  await page.keyboard.press("Enter");
}
