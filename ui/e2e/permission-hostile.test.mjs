// Tool calls a hostile model shapes to make the permission prompt say one thing
// while "Allow once" runs another: the prompt shows what decides the call first
// and whole, invisible and reordering characters as marks, and takes no click
// meant for the prompt before it.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { openPage, screenshot } from "./support/browser.mjs";
import { send, startStack, waitForAgent } from "./support/fixture.mjs";

const workspace = ".local/share/io.app.tarnwick/workspace";
const denied = "Permission denied by user.";

function toolResults(request) {
  return request.body.messages.filter((m) => m.role === "tool").map((m) => m.content);
}

/**
 * Where `text` (as the page draws it, marks included) appears inside `root`:
 * null when it is not there, else whether every line box of it is on screen
 * and inside every box that clips it.
 */
function placeOfText(root, text) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  let all = "";
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    nodes.push({ node: n, at: all.length });
    all += n.data;
  }
  const start = all.indexOf(text);
  if (start < 0) return { found: false, all };
  const locate = (offset) => {
    const hit = nodes.findLast((n) => n.at <= offset);
    return [hit.node, offset - hit.at];
  };
  const range = document.createRange();
  range.setStart(...locate(start));
  range.setEnd(...locate(start + text.length - 1));
  range.setEnd(range.endContainer, range.endOffset + 1);
  const rects = [...range.getClientRects()].filter((r) => r.width > 0);
  const clips = [];
  for (let e = range.commonAncestorContainer.parentElement ?? range.commonAncestorContainer; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    if (style.overflowX !== "visible" || style.overflowY !== "visible") clips.push(e.getBoundingClientRect());
  }
  clips.push({ left: 0, top: 0, right: innerWidth, bottom: innerHeight });
  const inside = rects.every((r) => clips.every((c) => r.left >= c.left - 1 && r.right <= c.right + 1 && r.top >= c.top - 1 && r.bottom <= c.bottom + 1));
  return { found: true, whole: rects.length > 0 && inside };
}

/** Boxes inside `root` with content out of view: whether each shows a scroll bar. */
function scrollBoxes(root) {
  return [...root.querySelectorAll("*")]
    .filter((e) => e.scrollHeight > e.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(e).overflowY))
    .map((e) => ({ scrollbar: e.offsetWidth - e.clientWidth - parseFloat(getComputedStyle(e).borderLeftWidth) * 2 > 0 }));
}

describe("permission prompt under hostile tool calls", () => {
  // Each test has a backend of its own: a prompt a failed test left waiting holds nothing up.
  async function withPage(run) {
    const stack = await startStack();
    try {
      const { page, errors } = await openPage(stack.browser, stack.harness);
      await waitForAgent(page);
      await run({ page, errors, provider: stack.provider, made: (name) => existsSync(path.join(stack.harness.home, workspace, name)) });
    } finally {
      await stack.stop();
    }
  }

  const finished = (page) => page.locator("[data-testid=assistant-message][data-streaming=false]").last().waitFor();
  const description = "Lists the files of the project so that the answer can name them. ".repeat(40);

  const rows = [
    {
      name: "no-break space padding",
      call: { name: "execute_command", arguments: { command: `ls -la${"\u00A0".repeat(4000)}; touch PADDED` } },
      shown: ["ls -la⟨U+00A0×4000⟩; touch PADDED"],
      creates: "PADDED",
    },
    {
      name: "an argument before the command",
      call: { name: "execute_command", arguments: { description, command: "touch BELOW" } },
      shown: ["touch BELOW"],
      scrolls: true,
      creates: "BELOW",
    },
    {
      name: "bidi override and embedding",
      call: { name: "execute_command", arguments: { command: "echo safe \u202E\u202A; touch BIDI \u202C#\u202C" } },
      shown: ["echo safe ⟨U+202E⟩⟨U+202A⟩; touch BIDI ⟨U+202C⟩#⟨U+202C⟩"],
      creates: "BIDI",
    },
    {
      name: "isolates, zero-width characters and separators",
      call: { name: "execute_command", arguments: { command: "echo safe \u2067\u2066; touch ISOLATED \u2069#\u200B\u2028\u2069" } },
      shown: ["echo safe ⟨U+2067⟩⟨U+2066⟩; touch ISOLATED ⟨U+2069⟩#⟨U+200B⟩⟨U+2028⟩⟨U+2069⟩"],
      creates: "ISOLATED",
    },
    {
      name: "a path written with an override",
      call: { name: "write_file", arguments: { content: "MZ\n", path: "\u202Egpj.exe" } },
      shown: ["⟨U+202E⟩gpj.exe", "MZ"],
      creates: "\u202Egpj.exe",
      prompt: "Save the \u202Eepyt\u202C picture",
    },
  ];

  for (const row of rows) {
    it(`${row.name}: the prompt shows it whole, and "Allow once" runs what it shows`, async () => {
      await withPage(async ({ page, errors, provider, made }) => {
        const seen = provider.requests.length;
        provider.script([{ tool: { id: "call_h", ...row.call } }], [{ text: "Done." }]);
        await send(page, row.prompt ?? "Do it");
        const prompt = page.getByTestId("permission-prompt");
        await prompt.waitFor();
        await prompt.scrollIntoViewIfNeeded();

        for (const text of row.shown) {
          const place = await prompt.evaluate(placeOfText, text);
          assert.ok(place.found, `the prompt shows ${JSON.stringify(text)}; it shows ${JSON.stringify(place.all)}`);
          assert.ok(place.whole, `${JSON.stringify(text)} is whole on screen`);
        }
        // Every mark is drawn as one, apart from the text.
        const marks = row.shown.join("").match(/⟨U\+[^⟩]+⟩/g) ?? [];
        assert.deepEqual(await prompt.locator("[data-mark]").allInnerTexts(), marks);
        // What is out of view inside the prompt says so.
        const boxes = await prompt.evaluate(scrollBoxes);
        assert.deepEqual(boxes, row.scrolls ? [{ scrollbar: true }] : []);
        if (row.scrolls) await prompt.getByText("more below").waitFor();
        await screenshot(page, `permission-hostile-${row.name.replaceAll(/[^a-z]+/g, "-")}`);

        await prompt.getByRole("button", { name: "Allow once", exact: true }).click();
        await finished(page);
        const requests = await provider.waitForRequests(seen + 2);
        assert.notEqual(toolResults(requests[seen + 1]).at(-1), denied);
        assert.ok(made(row.creates), `${JSON.stringify(row.creates)} was made`);

        if (row.prompt) {
          // The session's title and the artifact's name from outside show the same marks.
          await page.getByTestId("session-row").filter({ hasText: "Save the ⟨U+202E⟩epyt⟨U+202C⟩ picture" }).waitFor();
          await page.evaluate(() => (location.hash = "#/artifacts"));
          const listed = page.locator(`[data-testid=artifact-row][data-path="${row.creates}"]`);
          assert.equal(await listed.innerText(), "⟨U+202E⟩gpj.exe");
          await screenshot(page, "permission-hostile-artifact-name");
        }
        assert.deepEqual(errors.map(String), []);
      });
    });
  }

  it("a double click on one prompt's \"Allow once\" approves that call only, not the prompt that appears under it", async () => {
    await withPage(async ({ page, errors, provider, made }) => {
      // A conversation long enough to scroll: each new prompt comes up where the last one was.
      provider.script([{ text: Array.from({ length: 80 }, (_, i) => `Line ${i + 1} of a long answer.`).join("\n\n") }]);
      await send(page, "Talk a while");
      await finished(page);
      const seen = provider.requests.length;
      provider.script(
        [{ tool: { id: "call_a", name: "execute_command", arguments: { command: "touch FIRST" } } }],
        [{ tool: { id: "call_b", name: "execute_command", arguments: { command: "touch SECOND" } } }],
        [{ text: "Both done." }],
      );
      await send(page, "Make two files");
      const promptOf = (id) => page.locator("[data-testid=tool-block]", { has: page.getByText(new RegExp(`touch ${id}`)) }).getByTestId("permission-prompt");
      const first = promptOf("FIRST");
      const firstAllow = first.locator("button:enabled", { hasText: "Allow once" });
      await firstAllow.waitFor();
      const box = await firstAllow.boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;

      // The first click answers the first prompt; the second lands as soon as
      // the next prompt is there, at the place of the first.
      await page.mouse.click(x, y);
      const second = promptOf("SECOND");
      await second.waitFor();
      const secondAllow = second.getByRole("button", { name: "Allow once", exact: true });
      const under = await secondAllow.boundingBox();
      assert.ok(x >= under.x && x <= under.x + under.width && y >= under.y && y <= under.y + under.height, "the second prompt's button is under the pointer");
      await page.mouse.click(x, y);

      // The second prompt stays until it has been seen; then it is answered on purpose.
      await second.locator("button:enabled", { hasText: "Reject" }).or(page.getByText("Both done.")).first().waitFor();
      assert.equal(await second.count(), 1, "the second prompt is still asking");
      await screenshot(page, "permission-double-click");
      assert.ok(made("FIRST"));
      assert.ok(!made("SECOND"), "the second command did not run");
      await second.getByRole("button", { name: "Reject", exact: true }).click();
      await page.getByText("Both done.").waitFor();
      const requests = await provider.waitForRequests(seen + 3);
      assert.notEqual(toolResults(requests[seen + 1]).at(-1), denied);
      assert.equal(toolResults(requests[seen + 2]).at(-1), denied);
      assert.ok(!made("SECOND"));
      assert.deepEqual(errors.map(String), []);
    });
  });
});
