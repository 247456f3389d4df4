// A streamed answer ends on screen as its whole text renders: here as the same
// answer shown again from the session's history, read in one piece.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, screenshot } from "./support/browser.mjs";
import { startStack, waitForAgent } from "./support/fixture.mjs";

// The answer's elements as the page holds them, without the boxes the view groups
// finished blocks in, nor the line breaks between its blocks, which show nothing;
// and where each block lies, which those boxes can change (margins do not merge
// across them).
async function answerShape(markdown) {
  await markdown.scrollIntoViewIfNeeded();
  return markdown.evaluate((el) => {
    const copy = el.cloneNode(true);
    for (const group of copy.querySelectorAll("div.md-group")) group.replaceWith(...group.childNodes);
    for (const node of [...copy.childNodes]) if (node.nodeType === Node.TEXT_NODE && !node.textContent.trim()) node.remove();
    const top = el.getBoundingClientRect().top;
    const blocks = el.querySelectorAll(":scope > :not(.md-group), :scope > .md-group > *");
    return { html: copy.innerHTML, tops: [...blocks].map((b) => Math.round(b.getBoundingClientRect().top - top)) };
  });
}

// Waits until the i-th answer shows `count` items and ends with `words`.
function shown(page, i, count, words) {
  return page.waitForFunction(
    ([i, count, words]) => {
      const el = document.querySelectorAll("[data-testid=markdown]")[i];
      return el?.querySelectorAll("li").length === count && el.textContent.trimEnd().endsWith(words);
    },
    [i, count, words],
  );
}

const itemTexts = (markdown) => markdown.locator("li").evaluateAll((items) => items.map((li) => li.textContent.trim()));

describe("streamed markdown", () => {
  let stack;
  before(async () => {
    stack = await startStack();
  });
  after(async () => stack?.stop());

  it("ends a loose list of mixed indentation with every item, as the whole text renders it", async () => {
    const { provider } = stack;
    const { page, context, errors } = await openPage(stack.browser, stack.harness);
    try {
      await waitForAgent(page);
      await page.getByTestId("new-local-session").click();
      await page.getByTestId("session-row").filter({ hasText: "New session" }).first().waitFor();
      // Each answer pauses after each of its parts but the last, until the page
      // shows that part (its item count and its last words): where the list's last
      // item has only its marker, and where a list has ended with text after it.
      const answers = [
        { parts: [["  - a\n\n  - b\n\n  -", 3, "b"], [" c\n- d\n"]], items: ["a", "b", "c", "d"], ends: "d" },
        { parts: [[" - s\n  - nested\n\n-", 3, "nested"], [" b\n"]], items: ["s", "nested", "b"], ends: "b" },
        {
          parts: [["# Title\n\nintro\n\n- a\n- b\n- c\n- d\n", 4, "d"], ["\nafter the list\n\nmore\n", 4, "more"], ["\nthe end\n"]],
          items: ["a", "b", "c", "d"],
          ends: "the end",
        },
      ];
      const streamed = [];
      const shownItems = [];
      for (const [i, { parts, items }] of answers.entries()) {
        provider.script(parts.flatMap(([text], k) => (k === 0 ? [{ text }] : [{ hold: true }, { text }])));
        await page.getByTestId("composer-input").fill(`List ${i}`);
        await page.keyboard.press("Enter");
        const markdown = page.getByTestId("markdown").nth(i);
        for (const [, count, shows] of parts.slice(0, -1)) {
          await shown(page, i, count, shows);
          provider.release();
        }
        await page.locator("[data-testid=assistant-message][data-streaming=false]").nth(i).waitFor();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        shownItems.push(await itemTexts(markdown));
        streamed.push(await answerShape(markdown));
      }
      await screenshot(page, "streamed-markdown-mixed-indentation");
      assert.deepEqual(shownItems, answers.map((a) => a.items), "the items of each answer as streamed");

      const id = await page.locator("[data-testid=session-row][data-active=true]").getAttribute("data-session-id");
      await page.reload();
      await waitForAgent(page);
      await page.locator(`[data-testid=session-row][data-session-id="${id}"]`).click();
      for (const [i, { items, ends }] of answers.entries()) {
        const markdown = page.getByTestId("markdown").nth(i);
        await shown(page, i, items.length, ends);
        assert.deepEqual(streamed[i], await answerShape(markdown), `answer ${i} streamed against its whole text`);
      }
      await screenshot(page, "streamed-markdown-reopened");
      assert.deepEqual(errors.map(String), []);
    } finally {
      provider.release();
      await context.close();
    }
  });
});
