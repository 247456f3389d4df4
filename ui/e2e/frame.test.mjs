// The page against the real backend: start-up, the sessions sidebar, its toggle.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, screenshot } from "./support/browser.mjs";
import { startStack, waitForAgent } from "./support/fixture.mjs";

describe("application frame", () => {
  let stack;
  before(async () => {
    stack = await startStack({ extraConfig: 'default_skills = []' });
  });
  after(async () => stack?.stop());

  it("starts, lists the providers and sessions, and creates a session", async () => {
    const { page, context, errors } = await openPage(stack.browser, stack.harness);
    try {
      await waitForAgent(page);
      await page.getByText("No sessions yet").waitFor();
      await page.getByTestId("status-line").getByText("Local").waitFor();
      await page.getByTestId("chat-title").filter({ hasText: "No session selected" }).waitFor();

      await page.getByTestId("model-button").click();
      await page.getByRole("menuitem", { name: "script-2" }).waitFor();
      await screenshot(page, "frame-model-menu");
      await page.keyboard.press("Escape");

      await page.getByTestId("new-local-session").click();
      await page.getByTestId("session-row").filter({ hasText: "New session" }).waitFor();
      assert.equal(await page.getByTestId("session-row").count(), 1);
      assert.equal(await page.locator("[data-testid=session-row][data-active=true]").count(), 1);
      // The status line shows the agent's working directory once it is known.
      await page.getByTestId("status-line").locator(".font-mono").waitFor();
      await screenshot(page, "frame-new-session");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("toggles the sidebar with Ctrl+B and keeps it closed across a relaunch", async () => {
    const { page, context } = await openPage(stack.browser, stack.harness);
    try {
      await waitForAgent(page);
      const sidebar = page.getByTestId("sidebar");
      assert.equal(await sidebar.getAttribute("data-state"), "expanded");
      await page.getByTestId("composer-input").focus();
      await page.keyboard.press("Control+Shift+B");
      assert.equal(await sidebar.getAttribute("data-state"), "expanded", "Shift+Ctrl+B does not toggle");
      await page.keyboard.press("Control+b");
      assert.equal(await sidebar.getAttribute("data-state"), "collapsed");
      const cookie = (await context.cookies()).find((c) => c.name === "sidebar_state");
      assert.equal(cookie?.value, "false");
      assert.equal(cookie.path, "/");
      const lifetime = cookie.expires - Date.now() / 1000;
      assert.ok(lifetime > 604800 - 60 && lifetime <= 604800, `cookie lifetime ${lifetime}`);

      await page.reload();
      await waitForAgent(page);
      assert.equal(await page.getByTestId("sidebar").getAttribute("data-state"), "collapsed");
      await screenshot(page, "frame-sidebar-collapsed");
      await page.getByTestId("sidebar-toggle").click();
      assert.equal(await page.getByTestId("sidebar").getAttribute("data-state"), "expanded");
      assert.equal((await context.cookies()).find((c) => c.name === "sidebar_state")?.value, "true");
    } finally {
      await context.close();
    }
  });

  it("opens an overlay on a narrow window without touching the cookie", async () => {
    const { page, context } = await openPage(stack.browser, stack.harness, { viewport: { width: 700, height: 800 } });
    try {
      await waitForAgent(page);
      assert.equal(await page.getByTestId("sidebar").count(), 0);
      await page.keyboard.press("Control+b");
      await page.getByTestId("sidebar-content").waitFor();
      await screenshot(page, "frame-narrow-overlay");
      await page.keyboard.press("Escape");
      await page.getByTestId("sidebar-content").waitFor({ state: "detached" });
      assert.equal((await context.cookies()).find((c) => c.name === "sidebar_state"), undefined);
    } finally {
      await context.close();
    }
  });

  it("hides the sidebar on the settings and artifacts routes", async () => {
    const { page, context } = await openPage(stack.browser, stack.harness);
    try {
      await waitForAgent(page);
      for (const name of ["Settings", "Artifacts"]) {
        await page.getByRole("link", { name }).click();
        await page.getByRole("heading", { name }).waitFor();
        assert.equal(await page.getByTestId("sidebar").count(), 0);
        await page.getByRole("button", { name: "Close" }).click();
        await page.getByTestId("sidebar").waitFor();
      }
    } finally {
      await context.close();
    }
  });
});
