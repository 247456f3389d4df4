// The sessions sidebar with 5,000 sessions, against the floor measured in the same
// run: the same 5,000 titles inserted as plain elements at once. Prints the longest
// main-thread task of each and their ratio (goal: within 3x, no task over 200 ms).
import { baseAnswers, installBenchHost, launch, ratio, servePage, sessionSummaries, summary, tracedTasks } from "./page.mjs";

const COUNT = 5000;
const RUNS = Number(process.env.TW_BENCH_RUNS ?? 3);

const afterTwoFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

async function sidebar(browser, server, list) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript(installBenchHost, { ...baseAnswers, list_all_sessions: "defer" });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => (window.__deferred ?? []).some((m) => m.cmd === "list_all_sessions"));
  const tasks = await tracedTasks(
    browser,
    page,
    () =>
      page.evaluate(
        async ([list, count]) => {
          const call = window.__deferred.find((m) => m.cmd === "list_all_sessions");
          performance.mark("bench:start");
          await new Promise((r) => setTimeout(r, 0));
          window.__benchHost.receive({ id: call.id, ok: list });
          while (document.querySelectorAll("[data-testid=session-row]").length < count) {
            await new Promise((r) => requestAnimationFrame(r));
          }
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          performance.mark("bench:end");
        },
        [list, COUNT],
      ),
    "bench:start",
    "bench:end",
  );
  await context.close();
  return summary(tasks);
}

async function floor(browser, titles) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  await page.setContent('<body style="margin:0;height:100vh;overflow:hidden"><ul id="list" style="width:16rem;height:100%;overflow:auto"><li>warm</li></ul></body>');
  // The first text laid out loads the system's fonts; the page has done that too.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const tasks = await tracedTasks(
    browser,
    page,
    () =>
      page.evaluate(async (titles) => {
        performance.mark("bench:start");
        await new Promise((r) => setTimeout(r, 0));
        const list = document.getElementById("list");
        const items = document.createDocumentFragment();
        for (const t of titles) {
          const li = document.createElement("li");
          li.textContent = t;
          items.append(li);
        }
        list.append(items);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        performance.mark("bench:end");
      }, titles),
    "bench:start",
    "bench:end",
  );
  await context.close();
  return summary(tasks);
}

const server = await servePage();
const browser = await launch();
try {
  const list = sessionSummaries(COUNT);
  const titles = list.map((s) => s.title);
  const page = [];
  const base = [];
  for (let i = 0; i < RUNS; i++) {
    page.push(await sidebar(browser, server, list));
    base.push(await floor(browser, titles));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const p = median(page.map((s) => s.longest));
  const f = median(base.map((s) => s.longest));
  const worst = Math.max(...page.map((s) => s.longest));
  console.log(`sidebar, ${COUNT} sessions, median of ${RUNS} runs in Chromium`);
  console.log(`  page:  longest main-thread task ${p.toFixed(1)} ms (worst run ${worst.toFixed(1)} ms), busy ${median(page.map((s) => s.total)).toFixed(1)} ms`);
  console.log(`  floor: longest main-thread task ${f.toFixed(1)} ms (plain elements), busy ${median(base.map((s) => s.total)).toFixed(1)} ms`);
  console.log(`  ratio page/floor (longest task): ${ratio(p, f).toFixed(2)}x (goal <= 3x; no task over 200 ms: ${worst <= 200 ? "yes" : "no"})`);
} finally {
  await browser.close();
  await server.close();
}
