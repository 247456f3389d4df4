// Sessions the user created and has not prompted yet: the agent has stored
// nothing of them, yet coming back to one, or restarting the agent by saving
// settings, must leave it streaming its next answer.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { backendCall, openPage, screenshot } from "./support/browser.mjs";
import { recordCommands, posted, waitForPosted } from "./support/files.mjs";
import { startStack, waitForAgent } from "./support/fixture.mjs";

describe("new sessions", () => {
  let stack;
  before(async () => {
    stack = await startStack();
  });
  after(async () => stack?.stop());

  async function freshPage() {
    const context = await stack.browser.newContext({ viewport: { width: 1200, height: 800 } });
    await recordCommands(context);
    const opened = await openPage(stack.browser, stack.harness, { context });
    await waitForAgent(opened.page);
    return opened;
  }

  // Creates a session from the sidebar; its id once it is the active row.
  async function newSession(page) {
    const before = await page.getByTestId("session-row").count();
    await page.getByTestId("new-local-session").click();
    await page.waitForFunction((n) => document.querySelectorAll("[data-testid=session-row]").length > n, before);
    return page.locator("[data-testid=session-row][data-active=true]").getAttribute("data-session-id");
  }

  const row = (page, id) => page.locator(`[data-testid=session-row][data-session-id="${id}"]`);
  const activeRow = (page, id) => page.locator(`[data-testid=session-row][data-session-id="${id}"][data-active=true]`);

  // Sends `text`, answered by `answer`: the answer streams into the page and is stored.
  async function promptAndSee(page, id, text, answer) {
    stack.provider.script([{ text: answer }]);
    await page.getByTestId("composer-input").fill(text);
    await page.keyboard.press("Enter");
    await page.getByTestId("markdown").getByText(answer).waitFor();
    await page.locator("[data-testid=assistant-message][data-streaming=false]").last().waitFor();
    const history = await backendCall(page, stack.harness, "get_session_messages", { id });
    assert.deepEqual(
      history.messages.map((m) => [m.role, m.content]),
      [
        ["user", text],
        ["assistant", answer],
      ],
    );
  }

  it("streams the answer of a new session selected again after another one", async () => {
    const { page, context, errors } = await freshPage();
    try {
      const first = await newSession(page);
      const second = await newSession(page);
      assert.notEqual(first, second);
      const activations = (await posted(page)).filter((c) => c === "activate_session").length;
      await row(page, first).click();
      await waitForPosted(page, "activate_session", activations);
      await activeRow(page, first).waitFor();

      await promptAndSee(page, first, "Are you there?", "Heard in the first session.");
      assert.equal(await page.getByTestId("notice").count(), 0);
      await screenshot(page, "sessions-new-session-selected-again");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("keeps a new session, and its next prompt working, across the restart a settings save makes", async () => {
    const { page, context, errors } = await freshPage();
    try {
      const id = await newSession(page);
      await page.getByRole("link", { name: "Settings" }).click();
      // Edited once the configuration has filled the draft.
      await page.waitForFunction(() => document.getElementById("max-iterations")?.value > 0);
      await page.getByLabel("Max iterations").fill("12");
      const restarts = (await posted(page)).filter((c) => c === "restart_agent").length;
      const activations = (await posted(page)).filter((c) => c === "activate_session").length;
      await page.getByRole("button", { name: /^(Save|Saving…)$/ }).click();
      await waitForPosted(page, "restart_agent", restarts);
      // The page activates the selected session again once the agent is back.
      await waitForPosted(page, "activate_session", activations);
      await page.getByRole("button", { name: "Close" }).click();

      await activeRow(page, id).waitFor();
      await promptAndSee(page, id, "Still there?", "Still here after the restart.");
      assert.equal(await page.getByTestId("notice").count(), 0);
      await screenshot(page, "sessions-new-session-after-restart");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });
});
