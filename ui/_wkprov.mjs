import { startProvider } from "./e2e/support/provider.mjs";
import { configFor } from "./e2e/support/harness.mjs";
import { mkdirSync, writeFileSync } from "node:fs";
const SIZE = 200000, CHUNKS = 10000;
const parts = [];
for (let i = 0; parts.join("").length < SIZE; i++) {
  parts.push(`## Part ${i}\n\nThis paragraph explains step ${i} in some detail, with **bold words**, \`inline code\` and a link to https://example.com/${i}.\nIt continues on a second line of the same paragraph.\n\n- first point of ${i}\n- second point with *emphasis*\n  - a nested point\n\n` + "```cpp\n" + Array.from({ length: 8 }, (_, k) => `int value_${i}_${k} = compute(${k}, ${i});`).join("\n") + "\n```\n\n" + `| key | value |\n|---|---|\n| a${i} | ${i * 2} |\n| b${i} | ${i * 3} |\n\n`);
}
const text = parts.join("").slice(0, SIZE);
const p = await startProvider();
p.script(Array.from({ length: CHUNKS }, (_, i) => ({ text: text.slice(i * 20, (i + 1) * 20) })));
const home = process.argv[2];
mkdirSync(home + "/.tarnwick", { recursive: true });
writeFileSync(home + "/.tarnwick/config.toml", configFor(p.url));
console.log("ready", p.url);
process.on("SIGTERM", async () => { await p.close(); process.exit(0); });
