// The update dialog and the self-update plug-in end to end: a loopback HTTPS
// update server, releases signed by minisign at test time, and an install into
// a temporary directory in place of the program.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { backendCall, openPage, screenshot } from "./support/browser.mjs";
import { startStack, waitForAgent } from "./support/fixture.mjs";
import { posted, recordCommands, waitForPosted } from "./support/files.mjs";
import { within } from "./support/within.mjs";
import { makeCertificates, makeKeyPair, scratchDir, startUpdateServer } from "./support/update_server.mjs";

function hasTool(name) {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
for (const tool of ["minisign", "openssl"]) {
  if (!hasTool(tool)) throw new Error(`${tool} is not installed: the update tests make their keys and certificates with it`);
}

const release = Buffer.concat([Buffer.alloc(400_000, "n"), Buffer.from("new program")]);

describe("update dialog", () => {
  let dir;
  let keys;
  let otherKeys;
  let server;
  let stack;
  let program;
  let signature;

  before(async () => {
    dir = scratchDir("update");
    const tls = makeCertificates(dir);
    // The secret keys stay inside the one folder removed afterwards.
    const keyDir = (name) => {
      mkdirSync(path.join(dir, name), { mode: 0o700 });
      return path.join(dir, name);
    };
    keys = makeKeyPair(keyDir("keys"));
    otherKeys = makeKeyPair(keyDir("other-keys"));
    server = await startUpdateServer({
      tls,
      manifest: (base) => ({
        version: "0.6.0",
        notes: "Faster start.\nFewer bugs.",
        pub_date: "2026-12-01T00:00:00Z",
        url: `${base}/release.bin`,
        signature,
      }),
    });
    program = path.join(dir, "install", "tarnwick");
    stack = await startStack({
      env: {
        TW_HARNESS_UPDATER_ENDPOINT: server.endpoint,
        TW_HARNESS_UPDATER_PUBKEY: keys.pubkey,
        TW_HARNESS_UPDATER_CA: tls.ca,
        TW_HARNESS_UPDATER_INSTALL_PATH: program,
      },
    });
  });
  after(async () => {
    await stack?.stop();
    await server?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  function freshProgram() {
    execFileSync("mkdir", ["-p", path.dirname(program)]);
    writeFileSync(program, "old program");
    chmodSync(program, 0o755);
  }

  async function openDialog() {
    const context = await stack.browser.newContext({ viewport: { width: 1200, height: 800 } });
    await recordCommands(context);
    const opened = await openPage(stack.browser, stack.harness, { context });
    await waitForAgent(opened.page);
    const dialog = opened.page.getByTestId("update-dialog");
    await dialog.getByText("Update available — v0.6.0").waitFor();
    return { ...opened, dialog };
  }

  const restarts = async (page) =>
    (await backendCall(page, stack.harness, "harness:plugin_calls")).filter((c) => c.op === "restart").length;

  it("refuses an update that does not verify, and the failure reaches the dialog", async () => {
    const mismatch = "signature verification failed: the file does not match its signature";
    const cases = [
      { name: "tampered file", sign: () => keys.sign(release), served: Buffer.concat([release, Buffer.from("!")]), error: mismatch },
      { name: "another key", sign: () => otherKeys.sign(release), served: release, error: "signature verification failed: signed with another key" },
      { name: "signature over other bytes", sign: () => keys.sign(Buffer.from("other bytes")), served: release, error: mismatch },
    ];
    for (const c of cases) {
      freshProgram();
      signature = c.sign();
      server.serve({ bytes: c.served });
      const { page, context, dialog } = await openDialog();
      try {
        await dialog.getByTestId("update-notes").getByText("Fewer bugs.").waitFor();
        await dialog.getByRole("button", { name: "Install & restart" }).click();
        await dialog.getByTestId("update-error").waitFor();
        assert.equal(await dialog.getByTestId("update-error").textContent(), c.error, c.name);
        assert.equal(readFileSync(program, "utf8"), "old program", c.name);
        assert.deepEqual(execFileSync("ls", [path.dirname(program)], { encoding: "utf8" }).trim(), "tarnwick", c.name);
        assert.ok(await dialog.getByRole("button", { name: "Install & restart" }).isEnabled());
        assert.ok(await dialog.getByRole("button", { name: "Later" }).isEnabled());
        assert.equal(await restarts(page), 0, c.name);
        if (c.name === "tampered file") await screenshot(page, "update-refused");
      } finally {
        await context.close();
      }
    }
  });

  for (const chunked of [false, true]) {
    it(`installs a verified update${chunked ? " of unknown length, its bar empty until the end," : " with progress"} and restarts`, async () => {
      freshProgram();
      signature = keys.sign(release);
      server.serve({ bytes: release, chunked, holdAfter: 200_000 });
      const { page, context, dialog } = await openDialog();
      try {
        await screenshot(page, "update-dialog");
        // A second socket of the page's origin sees the same broadcast progress events.
        await page.evaluate((ws) => {
          window.__download = [];
          const socket = new WebSocket(ws);
          socket.onmessage = (e) => {
            const m = JSON.parse(e.data);
            if (m.event === "updater:download") window.__download.push(m.payload);
          };
          return new Promise((resolve) => (socket.onopen = resolve));
        }, stack.harness.ws);
        const before = await restarts(page);
        await dialog.getByRole("button", { name: "Install & restart" }).click();
        await dialog.getByRole("button", { name: "Installing…" }).waitFor();
        await page.waitForFunction(() => window.__download.some((e) => e.event === "Progress"));
        const bar = dialog.getByTestId("update-progress").locator("[data-percent]");
        if (chunked) {
          await page.waitForFunction(() => window.__download[0].data.contentLength === null);
          assert.equal(await bar.getAttribute("data-percent"), "0");
        } else {
          await page.waitForFunction(() => Number(document.querySelector("[data-percent]")?.dataset.percent) > 0);
          assert.ok(Number(await bar.getAttribute("data-percent")) < 100);
        }
        // While installing the dialog cannot be closed.
        assert.equal(await dialog.getByTestId("update-close").count(), 0);
        assert.ok(await dialog.getByRole("button", { name: "Later" }).isDisabled());
        await page.keyboard.press("Escape");
        await page.mouse.click(10, 10);
        assert.equal(await dialog.count(), 1);
        await screenshot(page, `update-installing${chunked ? "-unknown-length" : ""}`);

        server.resume();
        await waitForPosted(page, "plugin:process|restart");
        await dialog.getByTestId("update-error").waitFor({ state: "detached" });
        assert.equal(await restarts(page), before + 1);
        assert.ok(readFileSync(program).equals(release));
        const events = await page.evaluate(() => window.__download);
        assert.equal(events.at(-1).event, "Finished");
        const received = events.filter((e) => e.event === "Progress").reduce((n, e) => n + e.data.chunkLength, 0);
        assert.equal(received, release.length);
      } finally {
        await context.close();
      }
    });
  }

  it("asks once per page load and shows nothing without a newer version", async () => {
    const empty = await startStack({
      env: {
        TW_HARNESS_UPDATER_ENDPOINT: `${server.base}/api/none/{{current_version}}`,
        TW_HARNESS_UPDATER_PUBKEY: keys.pubkey,
        TW_HARNESS_UPDATER_CA: path.join(dir, "ca.pem"),
      },
    });
    try {
      const context = await empty.browser.newContext({ viewport: { width: 1200, height: 800 } });
      await recordCommands(context);
      const { page, logged } = await openPage(empty.browser, empty.harness, { context });
      await waitForAgent(page);
      await waitForPosted(page, "plugin:updater|check");
      await within("the page's update check at the server", async () => {
        while (!server.requests.includes("/api/none/0.5.1")) await new Promise((r) => server.onRequest(r));
      });
      // Leaving the chat and coming back mounts the frame's views again, not the check.
      await page.getByRole("link", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Close" }).click();
      await waitForAgent(page);
      assert.equal((await posted(page)).filter((c) => c === "plugin:updater|check").length, 1);
      assert.equal(await page.getByTestId("update-dialog").count(), 0);
      assert.deepEqual(logged.filter((l) => l.includes("update")), []);
      await context.close();
    } finally {
      await empty.stop();
    }
  });

  it("refuses a plain-http endpoint without asking it", async () => {
    const plain = await startUpdateServer({ tls: null, manifest: () => ({ version: "0.6.0" }) });
    const insecure = await startStack({
      env: { TW_HARNESS_UPDATER_ENDPOINT: plain.endpoint, TW_HARNESS_UPDATER_PUBKEY: keys.pubkey },
    });
    try {
      const { page, context, logged } = await openPage(insecure.browser, insecure.harness);
      const failed = (l) => l.startsWith("update check failed");
      if (!logged.some(failed)) await page.waitForEvent("console", { predicate: (m) => failed(m.text()) });
      assert.match(logged.find(failed), /https/);
      assert.equal(await page.getByTestId("update-dialog").count(), 0);
      assert.deepEqual(plain.requests, []);
      await context.close();
    } finally {
      await insecure.stop();
      await plain.close();
    }
  });
});
