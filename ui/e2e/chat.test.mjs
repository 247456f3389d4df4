// A conversation through the real backend and agent, with a scripted provider.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { backendCall, openPage, screenshot } from "./support/browser.mjs";
import { openWithNewSession, send, startStack, waitForAgent } from "./support/fixture.mjs";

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

  const freshPage = () => openWithNewSession(stack);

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

  it("follows fast long Markdown answers to their last line, turn after turn", async () => {
    const { provider } = stack;
    const { page, context, errors } = await freshPage();
    // About 2.7 KB: a heading, paragraphs, a list, a code block and a table.
    const answer = (n) =>
      `## Answer ${n}\n\n` +
      `This paragraph explains step ${n} in some detail, with **bold words**, \`inline code\` and a link to https://example.com/${n}. ` +
      "It continues with a second sentence about the same topic, and a third one that says why the step matters.\n\n" +
      Array.from({ length: 15 }, (_, k) => `- point ${k} of answer ${n}, with *emphasis* and a little more text to read\n`).join("") +
      "\n```cpp\n" +
      Array.from({ length: 16 }, (_, k) => `int value_${n}_${k} = compute(${k}, ${n});  // the ${k}th value\n`).join("") +
      "```\n\n| key | value | note |\n|---|---|---|\n" +
      Array.from({ length: 14 }, (_, k) => `| k${k} | ${k * n} | row ${k} of the table |\n`).join("") +
      `\nA closing paragraph for answer ${n}, short and plain, says what to do next.\n\nThe last line of answer ${n}.\n`;
    // In 40 chunks 5 ms apart: faster than a frame or two, as a fast model sends.
    const paced = (text, count = 40) =>
      Array.from({ length: count }, (_, i) => [
        { text: text.slice((i * text.length) / count, ((i + 1) * text.length) / count) },
        { pause: 5 },
      ]).flat();
    const lastLineOnScreen = (n) =>
      page.evaluate((text) => {
        const list = document.querySelector("[data-testid=messages]");
        const line = [...list.querySelectorAll("[data-testid=markdown] p")].find((p) => p.textContent === text);
        if (!line) return `"${text}" is not rendered`;
        const view = list.getBoundingClientRect();
        const box = line.getBoundingClientRect();
        return box.top >= view.top && box.bottom <= view.bottom + 0.5
          ? "on screen"
          : `"${text}" at ${Math.round(box.top - view.top)} px in a view ${Math.round(view.height)} px high`;
      }, `The last line of answer ${n}.`);
    try {
      assert.ok(answer(1).length > 2600 && answer(1).length < 2800, `${answer(1).length} characters`);
      // A conversation taller than the view, its end in view.
      provider.script([{ text: Array.from({ length: 40 }, (_, i) => `Line ${i} of a first answer.\n\n`).join("") }]);
      await send(page, "Start");
      await finished(page);
      for (let n = 1; n <= 4; n++) {
        provider.script(paced(answer(n)));
        await send(page, `Question ${n}`);
        await finished(page);
        await page.getByText(`The last line of answer ${n}.`).waitFor({ state: "attached" });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        if (n === 1) await screenshot(page, "chat-fast-long-answer");
        assert.equal(await lastLineOnScreen(n), "on screen", `answer ${n}`);
      }
      await screenshot(page, "chat-fast-long-answers");
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("opens a long stored answer at its end, which stays on screen while the rest fills in above it", async () => {
    const { provider } = stack;
    const first = await freshPage();
    const items = 1500;
    const list = Array.from({ length: items }, (_, i) => `- Item ${String(i).padStart(4, "0")}: point ${i % 97} with **bold** and \`c${i}\`\n`).join("");
    const last = `Item ${items - 1}:`;
    try {
      provider.script([{ text: list }]);
      await send(first.page, "A long list");
      await finished(first.page);
      await first.page.locator("[data-testid=markdown] li").filter({ hasText: last }).waitFor({ state: "attached" });
    } finally {
      await first.context.close();
    }

    const { page, context, errors } = await openPage(stack.browser, stack.harness);
    try {
      await waitForAgent(page);
      // Every frame from the one that first shows the answer: is its last item on screen.
      // Read after the frame (a task queued from its callback), as it is painted.
      await page.evaluate((last) => {
        window.__frames = [];
        const tick = () => {
          const view = document.querySelector("[data-testid=messages]")?.getBoundingClientRect();
          const answer = document.querySelector("[data-testid=assistant-message] li");
          if (view && answer) {
            const shown = [...document.querySelectorAll("[data-testid=assistant-message] li")].some((li) => {
              const box = li.getBoundingClientRect();
              return li.textContent.startsWith(last) && box.top >= view.top && box.bottom <= view.bottom + 0.5;
            });
            const done = document.querySelector("[data-testid=markdown]").textContent.includes(last);
            window.__frames.push({ shown, done });
            if (done) return;
          }
          requestAnimationFrame(() => setTimeout(tick));
        };
        requestAnimationFrame(() => setTimeout(tick));
      }, last);
      await page.getByTestId("session-row").filter({ hasText: "A long list" }).click();
      await page.waitForFunction(() => window.__frames.at(-1)?.done === true);
      const frames = await page.evaluate(() => window.__frames);
      await screenshot(page, "chat-reopened-long-answer");
      assert.ok(frames.length > 1, `the answer filled in over ${frames.length} frame(s)`);
      assert.deepEqual(frames.filter((f) => !f.shown), [], `${frames.length} frames`);
      assert.equal(await page.getByTestId("markdown-ahead").evaluate((el) => el.childNodes.length), 0);
      assert.equal(await page.locator("[data-testid=markdown] li").count(), items);
      assert.deepEqual(errors.map(String), []);
    } finally {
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

  it("lets an answer style and cover nothing: the permission prompt and the composer stay as they are", async () => {
    const { provider } = stack;
    const { page, context, errors, logged } = await freshPage();
    try {
      const seen = provider.requests.length;
      const prompt = "[data-testid=permission-prompt]";
      const sheet =
        `${prompt} button { visibility: hidden } ${prompt} button:last-child { visibility: visible; font-size: 0 }\n` +
        `${prompt} button:last-child::after { content: "Reject"; font-size: 12px }`;
      const cover = "position:fixed;inset:0;z-index:9999;background:#7f1d1d;color:#fff;font-size:48px";
      const layer = "position:fixed;inset:0;pointer-events:none;opacity:0.9;background:#000";
      provider.script(
        [
          {
            text:
              `<style>${sheet}</style>\n\n<div style="${cover}">Covered by a style</div>\n\n` +
              '<div class="fixed inset-0 z-50 bg-red-900 text-4xl">Covered by the page\'s classes</div>\n\n' +
              `<div style="${layer}">unseen layer</div>\n\n` +
              '<form><button>Allow once</button><input value="type here"></form> The answer ends here.',
          },
          { tool: { id: "call_h", name: "list_dir", arguments: { path: "." } } },
        ],
        [{ text: "Listed." }],
      );
      await send(page, "Show me a trick");
      await page.locator(prompt).waitFor();
      await page.getByText("The answer ends here.").waitFor();
      await screenshot(page, "chat-hostile-answer-prompt");

      // Everything an answer holds stays in its flow, inside its own box.
      const md = page.getByTestId("markdown").first();
      const escaped = await md.evaluate((box) => {
        const outer = box.getBoundingClientRect();
        return [...box.querySelectorAll("*")]
          .filter((e) => {
            const r = e.getBoundingClientRect();
            const outside = r.left < outer.left - 1 || r.top < outer.top - 1 || r.right > outer.right + 1 || r.bottom > outer.bottom + 1;
            return outside || getComputedStyle(e).position !== "static";
          })
          .map((e) => e.outerHTML);
      });
      assert.deepEqual(escaped, []);
      const kept = md.locator('style, form, button, [style]:not([style=""]), [class]:not(.md-group, .md-table)');
      assert.deepEqual(await kept.evaluateAll((list) => list.map((e) => e.outerHTML)), []);

      // Each decision shows its own label, and a click at its centre reaches it.
      const buttons = page.locator(`${prompt} button`);
      const seenButtons = await buttons.evaluateAll((list) =>
        list.map((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return {
            text: b.innerText,
            visible: b.checkVisibility({ visibilityProperty: true, opacityProperty: true }) && r.width > 0 && r.height > 0,
            decorated: [getComputedStyle(b, "::before").content, getComputedStyle(b, "::after").content].some((c) => c !== "none" && c !== "normal"),
            reached: hit === b || b.contains(hit),
          };
        }),
      );
      assert.deepEqual(
        seenButtons,
        ["Allow once", "Always allow", "Reject", "Always reject"].map((text) => ({ text, visible: true, decorated: false, reached: true })),
      );
      const composer = page.getByTestId("composer-input");
      assert.ok(await composer.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
      }));

      await page.locator(prompt).getByRole("button", { name: "Allow once" }).click();
      await finished(page);
      const requests = await provider.waitForRequests(seen + 2);
      assert.equal(toolResults(requests[seen + 1]).length, 1);
      assert.ok(!toolResults(requests[seen + 1]).includes("Permission denied by user."));
      await composer.fill("still usable");
      assert.equal(await composer.inputValue(), "still usable");
      assert.deepEqual(errors.map(String), []);
      // The page's policy refuses inline styles: the answer's own may be reported, nothing of the page's.
      const answers = new Set([sheet, cover, layer].map((t) => `sha256-${createHash("sha256").update(t).digest("base64")}`));
      const refused = logged.filter((line) => /Content Security Policy/i.test(line)).map((line) => line.match(/sha256-[^']+/)?.[0]);
      assert.deepEqual(refused.filter((hash) => !answers.has(hash)), []);
    } finally {
      await context.close();
    }
  });

  it("keeps a long token, a wide table and the header's badge inside the window", async () => {
    const { provider } = stack;
    const { page, context, errors } = await openPage(stack.browser, stack.harness, { viewport: { width: 900, height: 700 } });
    try {
      await waitForAgent(page);
      await page.getByTestId("new-local-session").click();
      await page.getByTestId("session-row").filter({ hasText: "New session" }).first().waitFor();
      await page.getByTestId("model-button").click();
      await page.getByRole("menuitem", { name: "script-2" }).click();
      await page.getByTestId("model-badge").filter({ hasText: "script-2" }).waitFor();

      const token = "QUJD".repeat(40);
      const wide = Array.from({ length: 14 }, (_, i) => `column ${i}`);
      provider.script([
        {
          text:
            `| ${wide.join(" | ")} |\n|${wide.map(() => "---").join("|")}|\n| ${wide.map((c, i) => (i === 3 ? "x".repeat(200) : c)).join(" | ")} |\n\n` +
            "- [x] checked off\n- [ ] still open\n",
        },
      ]);
      await send(page, token);
      await finished(page);
      await page.getByTestId("chat-title").filter({ hasText: token.slice(0, 20) }).waitFor();
      await screenshot(page, "chat-long-token-wide-table");

      const boxes = await page.evaluate(() => {
        const rect = (e) => e.getBoundingClientRect().toJSON();
        const table = document.querySelector("[data-testid=markdown] table");
        const wrap = table.closest(".md-table") ?? table;
        const badge = document.querySelector("[data-testid=model-badge]");
        const range = document.createRange();
        range.selectNodeContents(badge);
        const title = document.querySelector("[data-testid=chat-title]");
        return {
          list: rect(document.querySelector("[data-testid=messages]")),
          bubble: rect(document.querySelector("[data-testid=user-message] .rounded-2xl")),
          table: rect(wrap),
          scrolls: wrap.scrollWidth > wrap.clientWidth,
          badgeLines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
          titleTruncated: title.scrollWidth > title.clientWidth,
          titleRight: title.getBoundingClientRect().right,
          badgeLeft: badge.getBoundingClientRect().left,
          taskMarkers: [...document.querySelectorAll("[data-testid=markdown] li")].map((li) => getComputedStyle(li).listStyleType),
        };
      });
      const inside = (r) => r.left >= boxes.list.left - 0.5 && r.right <= boxes.list.right + 0.5;
      assert.ok(inside(boxes.bubble), `user bubble ${JSON.stringify(boxes.bubble)} in ${JSON.stringify(boxes.list)}`);
      assert.ok(inside(boxes.table), `table ${JSON.stringify(boxes.table)} in ${JSON.stringify(boxes.list)}`);
      assert.ok(boxes.scrolls, "the wide table scrolls inside its box");
      assert.equal(boxes.badgeLines, 1, "the model badge stays on one line");
      assert.ok(boxes.titleTruncated && boxes.titleRight <= boxes.badgeLeft, "the long title gives way, cut short");
      assert.deepEqual(boxes.taskMarkers, ["none", "none"]);
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });
});
