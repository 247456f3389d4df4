// One backend, one scripted provider and one browser for a file of tests.
import { configFor, findHarness, startHarness } from "./harness.mjs";
import { startProvider } from "./provider.mjs";
import { launchBrowser } from "./browser.mjs";

// A missing program fails every test file that needs it, naming it.
export const harnessBinary = findHarness();

export async function startStack({ extraConfig = "", files = {}, env = {} } = {}) {
  const provider = await startProvider();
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
      await provider.close();
    },
  };
}

/** The page's model label once the agent's providers are listed. */
export async function waitForAgent(page) {
  await page.getByTestId("model-button").filter({ hasText: "script-1" }).waitFor();
}
