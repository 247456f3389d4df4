// The four answers to a permission prompt, each followed to the agent: whether
// the tool ran (what the provider is sent as the call's result), and whether a
// second call of the same tool in the session is asked again.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, screenshot } from "./support/browser.mjs";
import { startStack, waitForAgent } from "./support/fixture.mjs";

const workspace = ".local/share/io.app.tarnwick/workspace";
const denied = "Permission denied by user.";

// The result the agent sent for the latest tool call.
function lastToolResult(request) {
  return request.body.messages.filter((m) => m.role === "tool").at(-1)?.content;
}

describe("permission prompt", () => {
  const rows = [
    { button: "Allow once", runs: true, asksAgain: true },
    { button: "Always allow", runs: true, asksAgain: false },
    { button: "Reject", runs: false, asksAgain: true },
    { button: "Always reject", runs: false, asksAgain: false },
  ];
  for (const { button, runs, asksAgain } of rows) {
    it(`"${button}": the tool ${runs ? "runs" : "is refused"}, and its next call is ${asksAgain ? "" : "not "}asked about`, async () => {
      const stack = await startStack({
        files: { [`${workspace}/first.txt`]: "first file\n", [`${workspace}/second.txt`]: "second file\n" },
      });
      try {
        const { provider } = stack;
        const { page, errors } = await openPage(stack.browser, stack.harness);
        await waitForAgent(page);
        provider.script(
          [{ tool: { id: "call_1", name: "read_file", arguments: { path: "first.txt" } } }],
          [{ tool: { id: "call_2", name: "read_file", arguments: { path: "second.txt" } } }],
          [{ text: "Both read." }],
        );
        await page.getByTestId("composer-input").fill("Read both files");
        await page.keyboard.press("Enter");

        // Each call's prompt sits in the call's own block.
        const calls = page.locator("[data-testid=tool-block][data-tool=read_file]");
        const promptOf = (n) => calls.nth(n).getByTestId("permission-prompt");
        await promptOf(0).getByRole("button", { name: button, exact: true }).click();
        await promptOf(0).waitFor({ state: "detached" });
        const afterFirst = (await provider.waitForRequests(2))[1];
        if (runs) assert.match(lastToolResult(afterFirst), /first file/);
        else assert.equal(lastToolResult(afterFirst), denied);

        // The second call either asks again (answered the same way) or is
        // decided by what the session remembers, and the turn ends unasked.
        const finished = page.locator("[data-testid=assistant-message][data-streaming=false]");
        await promptOf(1).or(finished).first().waitFor();
        assert.equal(await page.getByTestId("permission-prompt").count(), asksAgain ? 1 : 0, "a prompt for the second call");
        if (asksAgain) await promptOf(1).getByRole("button", { name: button, exact: true }).click();
        await finished.waitFor();
        const afterSecond = (await provider.waitForRequests(3))[2];
        if (runs) assert.match(lastToolResult(afterSecond), /second file/);
        else assert.equal(lastToolResult(afterSecond), denied);
        assert.equal(provider.requests.length, 3);
        await page.getByText("Both read.").waitFor();
        await screenshot(page, `permission-${button.toLowerCase().replace(" ", "-")}`);
        assert.deepEqual(errors.map(String), []);
      } finally {
        await stack.stop();
      }
    });
  }
});
