// A conversation through the real backend and agent, with a scripted provider.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { backendCall, openPage, screenshot } from "./support/browser.mjs";
import { startStack, waitForAgent } from "./support/fixture.mjs";

// The messages of the provider request that followed a tool call, as the agent sent them.
function toolResults(request) {
  return request.body.messages.filter((m) => m.role === "tool").map((m) => m.content);
}

describe("chat", () => {
  let stack;
  before(async () => {
    stack = await startStack({ files: { "workspace-files/hello.txt": "hi\n" } });
  });
  after(async () => stack?.stop());

  // Each test queues the scripts it plays: what a failed one left is dropped.
  async function freshPage() {
    stack.provider.reset();
    const opened = await openPage(stack.browser, stack.harness);
    await waitForAgent(opened.page);
    await opened.page.getByTestId("new-local-session").click();
    await opened.page.getByTestId("session-row").filter({ hasText: "New session" }).first().waitFor();
    return opened;
  }

  async function send(page, text) {
    await page.getByTestId("composer-input").fill(text);
    await page.keyboard.press("Enter");
  }

  const finished = (page) => page.locator("[data-testid=assistant-message][data-streaming=false]").last().waitFor();

  it("streams reasoning, text and a tool call; an allowed call runs, a rejected one is denied", async () => {
    const { provider } = stack;
    const { page, context, errors } = await freshPage();
    try {
      const seen = provider.requests.length;
      provider.script(
        [
          { reasoning: "The user wants a listing. " },
          { reasoning: "I will ask for two tools." },
          { text: "Let me look." },
          { tool: { id: "call_0", name: "list_dir", arguments: { path: "." } } },
          { tool: { id: "call_1", name: "read_file", arguments: { path: "hello.txt" } } },
        ],
        [{ text: "## Result\n\n| name | kind |\n|---|---|\n| a | file |\n\n- [x] listed\n- [ ] read\n\n```\ncode block\n```" }],
      );
      await send(page, "List the files and read hello.txt");

      // Each call waits for its own answer; the prompt sits in the call's block.
      const prompts = page.getByTestId("permission-prompt");
      await prompts.first().waitFor();
      await page.getByTestId("thinking-block").getByText("I will ask for two tools.").waitFor();
      await screenshot(page, "chat-permission-prompt");
      const blockOf = (name) => page.locator(`[data-testid=tool-block][data-tool=${name}]`);
      await blockOf("list_dir").getByRole("button", { name: "Allow once" }).click();
      await blockOf("read_file").getByRole("button", { name: "Reject", exact: true }).click();

      await finished(page);
      const requests = await provider.waitForRequests(seen + 2);
      const results = toolResults(requests[seen + 1]);
      assert.ok(results.includes("Permission denied by user."), JSON.stringify(results));
      assert.equal(results.length, 2);

      await blockOf("list_dir").locator("[data-status=completed]").waitFor();
      await page.locator("[data-testid=markdown] table").waitFor();
      assert.equal(await page.locator("[data-testid=markdown] input[type=checkbox][disabled]").count(), 2);
      assert.equal(await page.locator("[data-testid=markdown] pre code").count(), 1);
      // Reasoning collapses once the answer is complete.
      assert.equal(await page.getByTestId("thinking-block").getByText("I will ask for two tools.").count(), 0);
      assert.equal(await prompts.count(), 0);

      await blockOf("list_dir").getByRole("button").first().click();
      await blockOf("list_dir").getByTestId("tool-details").getByText("Output").waitFor();
      await screenshot(page, "chat-finished-turn");

      await page.getByTestId("tool-log-button").click();
      assert.equal(await page.getByTestId("tool-log-entry").count(), 2);
      await screenshot(page, "chat-tool-log");
      await page.keyboard.press("Escape");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("stops a turn mid-stream, and neither the page nor the backend starts a second one meanwhile", async () => {
    const { provider } = stack;
    const { page, context } = await freshPage();
    try {
      const seen = provider.requests.length;
      provider.script([{ text: "partial answer" }, { hold: true }, { text: " never shown" }]);
      await send(page, "Tell me a long story");
      await page.getByTestId("markdown").getByText("partial answer").waitFor();

      // The backend refuses a second prompt of the same session while one runs.
      const current = await page.locator("[data-testid=session-row][data-active=true]").getAttribute("data-session-id");
      await assert.rejects(
        backendCall(page, stack.harness, "send_prompt", { sessionId: current, content: "again", images: [] }),
        /already running/,
      );

      // Enter during a turn stops it and keeps what was typed.
      await page.getByTestId("composer-input").fill("a second question");
      await page.keyboard.press("Enter");
      await finished(page);
      assert.equal(await page.getByTestId("composer-input").inputValue(), "a second question");
      assert.equal(await page.getByTestId("send-button").getAttribute("aria-label"), "Send");
      assert.equal(provider.requests.length, seen + 1, "no second prompt reached the provider");
      assert.equal(await page.getByText("never shown").count(), 0);
      assert.equal(await page.getByTestId("notice").count(), 0);
    } finally {
      provider.release();
      await context.close();
    }
  });

  it("follows streamed text to the end until the user scrolls up, and again once back near the end", async () => {
    const { provider } = stack;
    const { page, context } = await freshPage();
    try {
      const paragraphs = (from, n) => Array.from({ length: n }, (_, i) => `Paragraph ${from + i} of a long answer.\n\n`).join("");
      provider.script([{ text: paragraphs(0, 60) }, { hold: true }, { text: paragraphs(60, 60) }, { hold: true }, { text: "The end." }]);
      await send(page, "A long answer, please");
      const list = page.getByTestId("messages");
      await page.getByText("Paragraph 59 of a long answer.").waitFor();
      const fromBottom = () => list.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      await page.waitForFunction(() => {
        const el = document.querySelector("[data-testid=messages]");
        return el.scrollHeight - el.scrollTop - el.clientHeight <= 1;
      });

      await list.hover();
      await page.mouse.wheel(0, -400);
      await page.waitForFunction(() => {
        const el = document.querySelector("[data-testid=messages]");
        return el.scrollHeight - el.scrollTop - el.clientHeight > 80;
      });
      const top = await list.evaluate((el) => el.scrollTop);
      provider.release();
      await page.getByText("Paragraph 119 of a long answer.").waitFor({ state: "attached" });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await list.evaluate((el) => el.scrollTop), top, "the view stays where the user put it");

      await list.evaluate((el) => el.scrollTo({ top: el.scrollHeight - el.clientHeight - 40 }));
      await page.waitForFunction(() => {
        const el = document.querySelector("[data-testid=messages]");
        return el.scrollHeight - el.scrollTop - el.clientHeight <= 40;
      });
      provider.release();
      await finished(page);
      await page.getByText("The end.").waitFor();
      await page.waitForFunction(() => {
        const el = document.querySelector("[data-testid=messages]");
        return el.scrollHeight - el.scrollTop - el.clientHeight <= 1;
      });
      assert.ok((await fromBottom()) <= 1);
    } finally {
      provider.release();
      await context.close();
    }
  });

  it("sends pasted images to the provider", async () => {
    const { provider } = stack;
    const { page, context } = await freshPage();
    try {
      const seen = provider.requests.length;
      provider.script([{ text: "Two images." }]);
      // A 1x1 PNG and a tiny JPEG header are enough: the page does not decode them.
      await page.getByTestId("composer-input").evaluate((el) => {
        const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
        const jpeg = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1]);
        const dt = new DataTransfer();
        dt.items.add(new File([png], "a.png", { type: "image/png" }));
        dt.items.add(new File([jpeg], "b.jpg", { type: "image/jpeg" }));
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      });
      await page.getByAltText("pasted image").nth(1).waitFor();
      await page.getByTestId("composer-input").focus();
      await page.keyboard.press("Enter");
      await finished(page);
      const request = (await provider.waitForRequests(seen + 1))[seen];
      const user = request.body.messages.filter((m) => m.role === "user").at(-1);
      const urls = user.content.filter((p) => p.type === "image_url").map((p) => p.image_url.url.slice(0, 23));
      assert.deepEqual(urls, ["data:image/png;base64,i", "data:image/jpeg;base64,"]);
      await page.getByTestId("session-row").filter({ hasText: "Image (2)" }).waitFor();
      assert.equal(await page.getByAltText("attached image").count(), 2);
    } finally {
      await context.close();
    }
  });

  it("renders no script, event handler or script URL from an answer", async () => {
    const { provider } = stack;
    const { page, context } = await freshPage();
    try {
      provider.script([
        {
          text:
            'Hello <script>window.__pwned = 1</script><img src="x" onerror="window.__pwned = 2">\n\n' +
            '[click me](javascript:window.__pwned=3) and <a href="javascript:window.__pwned=4">raw</a>\n\n' +
            '<b onmouseover="window.__pwned=5">bold</b> and two\nlines',
        },
      ]);
      await send(page, "Be naughty");
      await finished(page);
      const md = page.getByTestId("markdown").last();
      await md.getByText("bold").waitFor();
      const found = await md.evaluate((el) => ({
        scripts: el.querySelectorAll("script").length,
        handlers: [...el.querySelectorAll("*")].flatMap((n) => [...n.attributes].map((a) => a.name)).filter((n) => n.startsWith("on")),
        scriptUrls: [...el.querySelectorAll("a")].map((a) => a.getAttribute("href") ?? "").filter((h) => /javascript:/i.test(h)),
        pwned: window.__pwned ?? null,
        paragraphs: [...el.querySelectorAll("p")].map((p) => p.textContent),
      }));
      await md.getByText("click me").click();
      await md.locator("b").hover();
      assert.deepEqual(
        { ...found, pwned: await page.evaluate(() => window.__pwned ?? null) },
        { ...found, scripts: 0, handlers: [], scriptUrls: [], pwned: null },
      );
      assert.equal(found.paragraphs.at(-1), "bold and two\nlines");
      const calls = await backendCall(page, stack.harness, "harness:plugin_calls");
      assert.deepEqual(calls, [], "a script URL is never handed to the opener");
    } finally {
      await context.close();
    }
  });
});
