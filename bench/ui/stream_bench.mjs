// A 200 KB answer streamed into the page in 10,000 chunks, about twenty per frame
// (a fast model), each chunk its own task as bridge messages are. Prints the longest
// main-thread task, the total main-thread time, and the main-thread time of the last
// 1,000 chunks against the first 1,000 (goals: under 50 ms; within 1.5x).
// TW_BENCH_REPLY=list streams the reply of bench/window_stream_bench.py instead: one
// Markdown list of 4,000 items, the shape that costs most in the real window.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { baseAnswers, installBenchHost, launch, ratio, servePage, sessionSummaries, summary, traced } from "./page.mjs";

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build/ui-shots");
const CHUNKS = Number(process.env.TW_BENCH_CHUNKS ?? 10_000);
const REPLY = process.env.TW_BENCH_REPLY ?? "mixed";
const PER_FRAME = 20;

function listText() {
  return Array.from({ length: 4000 }, (_, i) => `- Item ${String(i).padStart(4, "0")}: point ${i % 97} with **bold** and \`c${i}\`\n`).join("");
}

function answerText() {
  const SIZE = CHUNKS * 20;
  const parts = [];
  for (let i = 0; parts.join("").length < SIZE; i++) {
    parts.push(
      `## Part ${i}\n\nThis paragraph explains step ${i} in some detail, with **bold words**, \`inline code\` and a link to https://example.com/${i}.\n` +
        `It continues on a second line of the same paragraph.\n\n` +
        `- first point of ${i}\n- second point with *emphasis*\n  - a nested point\n\n` +
        "```cpp\n" +
        Array.from({ length: 8 }, (_, k) => `int value_${i}_${k} = compute(${k}, ${i});`).join("\n") +
        "\n```\n\n" +
        `| key | value |\n|---|---|\n| a${i} | ${i * 2} |\n| b${i} | ${i * 3} |\n\n`,
    );
  }
  return parts.join("").slice(0, SIZE);
}

function feeder([chunks, perFrame]) {
  window.__benchPrompt = (m, deliver) => {
    const base = { connection_id: "embedded", session_id: m.args.sessionId };
    const channel = new MessageChannel();
    let i = 0;
    channel.port1.onmessage = () => {
      if (i === 0) performance.mark("chunks:0");
      if (i === 1000) performance.mark("chunks:1000");
      if (i === chunks.length - 1000) performance.mark("chunks:last1000");
      if (i === chunks.length) {
        performance.mark("chunks:end");
        deliver({ event: "stream:done", payload: { ...base, notice: null } });
        deliver({ id: m.id, ok: null });
        return;
      }
      deliver({ event: "stream:chunk", payload: { ...base, text: chunks[i], is_thinking: false } });
      i++;
      if (i % perFrame === 0) requestAnimationFrame(() => channel.port2.postMessage(0));
      else channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
  };
}

const text = REPLY === "list" ? listText() : answerText();
const SIZE = text.length;
const chunks = Array.from({ length: CHUNKS }, (_, i) => text.slice((i * SIZE) / CHUNKS, ((i + 1) * SIZE) / CHUNKS));

const server = await servePage();
const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript(installBenchHost, {
    ...baseAnswers,
    list_all_sessions: sessionSummaries(1),
    get_session_messages: { meta: sessionSummaries(1)[0], messages: [] },
  });
  await context.addInitScript(feeder, [chunks, PER_FRAME]);
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByTestId("session-row").first().click();
  await page.getByTestId("composer-input").fill("Write a long answer");

  const trace = await traced(browser, page, async () => {
    await page.keyboard.press("Enter");
    await page.locator("[data-testid=assistant-message][data-streaming=false]").waitFor({ timeout: 600_000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate(() => performance.mark("bench:end"));
  });
  const total = summary(trace.between("chunks:0", "bench:end"));
  const first = summary(trace.between("chunks:0", "chunks:1000"));
  const last = summary(trace.between("chunks:last1000", "chunks:end"));
  const rendered = await page.locator("[data-testid=markdown]").last().evaluate((el) => el.textContent.length);
  console.log(`streamed ${REPLY} answer: ${SIZE} characters in ${CHUNKS} chunks, ${PER_FRAME} per frame, Chromium`);
  console.log(`  longest main-thread task: ${total.longest.toFixed(1)} ms (goal < 50 ms)`);
  console.log(`  total main-thread time:   ${total.total.toFixed(0)} ms over ${total.count} tasks`);
  console.log(`  first 1,000 chunks: ${first.total.toFixed(0)} ms; last 1,000 chunks: ${last.total.toFixed(0)} ms`);
  console.log(`  ratio last/first: ${ratio(last.total, first.total).toFixed(2)}x (goal <= 1.5x)`);
  console.log(`  rendered text: ${rendered} characters`);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `bench-stream-end${REPLY === "list" ? "-list" : ""}.png`) });
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
