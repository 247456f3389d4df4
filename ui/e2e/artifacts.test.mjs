// The workspace browser against the real backend: the tree, previews by kind,
// and deletions, read back from the workspace on disk.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openPage, screenshot } from "./support/browser.mjs";
import { startStack } from "./support/fixture.mjs";
import { posted, recordCommands } from "./support/files.mjs";

const logo = readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../src/assets/tarnwick-logo.png"));
const ws = ".local/share/io.app.tarnwick/workspace";

async function openArtifacts(stack, viewport = { width: 1200, height: 800 }) {
  const context = await stack.browser.newContext({ viewport });
  await recordCommands(context);
  const opened = await openPage(stack.browser, stack.harness, { context });
  // The router listens for hash changes only once its first navigation has
  // finished, which a loaded machine can delay past the page's load event.
  await opened.page.getByText("No session selected").waitFor();
  await opened.page.evaluate(() => (location.hash = "#/artifacts"));
  await opened.page.getByRole("heading", { name: "Artifacts" }).waitFor();
  return opened;
}

const row = (page, p) => page.locator(`[data-testid=artifact-row][data-path="${p}"]`);

describe("artifacts view", () => {
  let stack;
  let workspace;
  before(async () => {
    stack = await startStack({
      files: {
        [`${ws}/report.md`]: "# Report\n\nAll green.\n",
        [`${ws}/Pictures/logo.PNG`]: logo,
        [`${ws}/data/deep/nested.txt`]: "nested\n",
        [`${ws}/data/blob.bin`]: Buffer.from([0, 159, 146, 150, 0, 1]),
        [`${ws}/data/kilo.txt`]: "k".repeat(1024),
        [`${ws}/big.log`]: "",
        "outside/kept.txt": "outside the workspace\n",
      },
    });
    workspace = path.join(stack.harness.home, ws);
    truncateSync(path.join(workspace, "big.log"), 10 * 1024 * 1024 + 1);
    symlinkSync(path.join(stack.harness.home, "outside/kept.txt"), path.join(workspace, "link.txt"));
  });
  after(async () => stack?.stop());

  it("shows the tree with the top level open, and previews each kind", async () => {
    const { page, context, errors } = await openArtifacts(stack);
    try {
      await row(page, "data").waitFor();
      assert.equal(await row(page, "data").getAttribute("data-expanded"), "true");
      assert.equal(await row(page, "data/deep").getAttribute("data-expanded"), "false");
      assert.equal(await row(page, "data/deep/nested.txt").count(), 0);
      assert.equal(await row(page, "Pictures/logo.PNG").locator("[data-icon=picture]").count(), 1);
      assert.equal(await row(page, "report.md").locator("[data-icon=document]").count(), 1);
      // Byte order: capitals first, directories not grouped apart.
      const order = await page.locator("[data-testid=artifact-row]").evaluateAll((rows) => rows.map((r) => r.dataset.path));
      assert.deepEqual(order.slice(0, 3), ["Pictures", "Pictures/logo.PNG", "big.log"]);
      await page.getByText("Select a file to preview").waitFor();

      const body = page.getByTestId("preview-body");
      await row(page, "report.md").click();
      await body.locator("pre", { hasText: "All green." }).waitFor();
      assert.match(await page.getByTestId("preview-meta").textContent(), /^21 B · /);
      await screenshot(page, "artifacts-text-preview");

      await row(page, "Pictures/logo.PNG").click();
      const img = body.locator("img");
      await img.waitFor();
      assert.match(await img.getAttribute("src"), /^data:image\/png;base64,iVBOR/);
      await page.waitForFunction(() => document.querySelector("[data-testid=preview-body] img")?.naturalWidth > 0);
      await screenshot(page, "artifacts-image-preview");

      await row(page, "data/kilo.txt").click();
      await page.getByTestId("preview-meta").filter({ hasText: /^1\.0 KB/ }).waitFor();
      await row(page, "data/blob.bin").click();
      await body.getByText("Binary file — no preview available (6 B).").waitFor();
      await row(page, "big.log").click();
      await body.getByText("File is too large to preview (10.0 MB).").waitFor();

      await row(page, "data/deep").click();
      await row(page, "data/deep/nested.txt").waitFor();
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
    }
  });

  it("deletes a link without its target, and a directory holding the selection", async () => {
    const { page, context } = await openArtifacts(stack);
    try {
      await row(page, "link.txt").hover();
      await row(page, "link.txt").getByTestId("artifact-delete").click();
      await row(page, "link.txt").waitFor({ state: "detached" });
      assert.equal(existsSync(path.join(workspace, "link.txt")), false);
      assert.equal(readFileSync(path.join(stack.harness.home, "outside/kept.txt"), "utf8"), "outside the workspace\n");

      await row(page, "data/deep").click();
      await row(page, "data/deep/nested.txt").click();
      await page.getByTestId("preview-name").filter({ hasText: "nested.txt" }).waitFor();
      const lists = (await posted(page)).filter((c) => c === "list_artifacts").length;
      await row(page, "data").hover();
      await row(page, "data").getByTestId("artifact-delete").click();
      await row(page, "data").waitFor({ state: "detached" });
      assert.equal(await row(page, "data/deep/nested.txt").count(), 0);
      await page.getByText("Select a file to preview").waitFor();
      assert.equal(existsSync(path.join(workspace, "data")), false);
      assert.equal((await posted(page)).filter((c) => c === "list_artifacts").length, lists, "no re-read of the list");

      // Delete from the preview.
      await row(page, "report.md").click();
      await page.getByTestId("preview-name").filter({ hasText: "report.md" }).waitFor();
      await page.getByTestId("artifact-preview").getByRole("button", { name: "Delete" }).click();
      await page.getByText("Select a file to preview").waitFor();
      assert.equal(existsSync(path.join(workspace, "report.md")), false);
      await screenshot(page, "artifacts-after-deletes");
    } finally {
      await context.close();
    }
  });

  it("picks up a new file on Refresh", async () => {
    const { page, context } = await openArtifacts(stack);
    try {
      await row(page, "big.log").waitFor();
      writeFileSync(path.join(workspace, "fresh.txt"), "new\n");
      await page.getByRole("button", { name: "Refresh" }).click();
      await row(page, "fresh.txt").waitFor();
    } finally {
      await context.close();
    }
  });

  it("browses through a sheet on a narrow window", async () => {
    writeFileSync(path.join(workspace, "narrow.txt"), "seen on a narrow window\n");
    const { page, context } = await openArtifacts(stack, { width: 700, height: 800 });
    try {
      assert.equal(await page.getByText("Files created by the agent in its workspace").count(), 0);
      await page.getByText("Select a file to preview").waitFor();
      await page.getByRole("button", { name: "Browse files" }).first().click();
      const sheet = page.getByTestId("file-sheet");
      await sheet.waitFor();
      await sheet.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      await screenshot(page, "artifacts-narrow-sheet");
      await sheet.locator('[data-testid=artifact-row][data-path="narrow.txt"]').click();
      await sheet.waitFor({ state: "detached" });
      await page.getByTestId("preview-body").locator("pre", { hasText: "seen on a narrow window" }).waitFor();
      await screenshot(page, "artifacts-narrow-preview");
    } finally {
      await context.close();
    }
  });

  it("shows the empty workspace", async () => {
    const empty = await startStack();
    try {
      const { page, context } = await openArtifacts(empty);
      await page.getByText("No artifacts yet").waitFor();
      await page.getByText("Files the agent creates will show up here.").waitFor();
      await screenshot(page, "artifacts-empty");
      await context.close();
    } finally {
      await empty.stop();
    }
  });
});
