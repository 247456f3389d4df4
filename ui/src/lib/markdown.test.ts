import { describe, expect, it } from "vitest";
import { MarkdownStream, markdownToHtml } from "./markdown";

const fixtures: Record<string, string> = {
  paragraphs: "First line\nsame paragraph.\n\nSecond paragraph with **bold** and `code`.\n\nThird.",
  lists: "- one\n- two\n\n- loose three\n\n1. a\n2. b\n\nafter\n\n* [ ] task\n* [x] done\n",
  fences: "Intro\n\n```cpp\nint main() {\n\n  return 0;\n}\n```\n\nOutro with a | pipe\n\n~~~\nunclosed fence at the end",
  table: "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\ntext after ~~strike~~ and https://example.com\n",
  headings: "Title\n=====\n\n## Sub\n\n> quote\n> more\n\n---\n\nSetext two\n---\n\ndone",
  crlf: "a\r\nb\r\n\r\n- x\r\n- y\r\n\r\nz",
  long_list: Array.from({ length: 12 }, (_, i) => `- item ${i} with **bold** and \`code\`\n`).join("") + "\nafter the list\n",
  list_turns_loose: "- a\n- b\n- c\n- d\n- e\n\n- f\n- g\n- h\n",
  loose_by_two_paragraphs: "* a\n* b\n* c\n* d\n\n  second paragraph of d\n* e\n* f\n",
  ordered: "7. a\n8. b\n9. c\n10. d\n11) other list\n12) e\n13) f\n14) g\n",
  nested_and_lazy: "- a\n  - a1\n  - a2\n- b\nlazy line\n- c\n-x\n- d\n    code in d\n- e\n- - -\n- f\n- g\n+ h\n+ i\n+ j\n",
  tasks: "- [ ] one\n- [x] two\n- three\n- [ ] four\n\n- [x] five\n- six\n",
  // These two need the whole text at once; the stream must notice and still match.
  raw_html: "<div>\n\nin a div\n\n</div>\n\nafter <b>bold\n\nstill</b>",
  reference: "see [the docs][d] here\n\nmore text\n\n[d]: https://example.com/docs\n",
};

// What a view shows: the committed blocks, then the open list (its finished items
// kept, its open ones replaced) and the tail after it.
interface Shown {
  blocks: string[];
  list: { open: string; close: string; items: string[] } | null;
}

function assemble(stream: MarkdownStream, shown: Shown, text: string): string {
  const u = stream.update(text);
  if (u.reset) shown.blocks.length = 0;
  if (u.reset || !u.list || u.list.reset) shown.list = null;
  shown.blocks.push(...u.committed);
  if (!u.list) return shown.blocks.join("") + u.tail;
  shown.list ??= { open: u.list.open, close: u.list.close, items: [] };
  shown.list.items.push(...u.list.items);
  const list = shown.list.open + shown.list.items.join("") + u.list.tail + shown.list.close;
  if (!u.list.closed) return shown.blocks.join("") + list + u.tail;
  shown.blocks.push(list);
  shown.list = null;
  return shown.blocks.join("") + u.tail;
}

const shownNothing = (): Shown => ({ blocks: [], list: null });

describe("MarkdownStream", () => {
  for (const [name, text] of Object.entries(fixtures)) {
    for (const step of [1, 3, 17, text.length]) {
      it(`${name} fed ${step} characters at a time renders as the whole text`, () => {
        const stream = new MarkdownStream();
        const shown = shownNothing();
        for (let end = step; ; end += step) {
          const prefix = text.slice(0, Math.min(end, text.length));
          expect(assemble(stream, shown, prefix)).toBe(markdownToHtml(prefix.replace(/\r\n?/g, "\n")));
          if (end >= text.length) break;
        }
      });
    }
  }

  // A text shown part by part, as a stream or the view's slices show it, ends as the
  // whole text renders, and each part as its own text renders.
  it.each([
    ["a loose list indented two spaces, outdented at its end", ["  - a\n\n  - b\n\n  -", "  - a\n\n  - b\n\n  - c\n- d\n"]],
    ["an item at a sibling's indentation, then an outdented one", [" - s\n  - nested\n\n-", " - s\n  - nested\n\n- b\n"]],
    ["a loose numbered list cut after the next number", ["1. First\n\n2", "1. First\n\n2. Second"]],
    ["a nested number that first reads as a paragraph", ["- a\n- b\n- c\n   1) d\n\n      e\n\n   2", "- a\n- b\n- c\n   1) d\n\n      e\n\n   2) f\n"]],
    ["a table whose delimiter row turns out to be text", ["x\n| a | b |\n|--|--", "x\n| a | b |\n|--|--|x\n"]],
    ["a fence opening that turns out to be text", ["p\n```", "p\n```x`\n"]],
    ["a list that ends and one of another kind after it", ["- a\n- b\n- c\n+ d\n", "- a\n- b\n- c\n+ d\n+ e\n\nafter\n\nmore\n"]],
  ])("%s", (_name, parts) => {
    const stream = new MarkdownStream();
    const shown = shownNothing();
    for (const text of parts) expect(assemble(stream, shown, text)).toBe(markdownToHtml(text));
  });

  it("shows every item of a long loose list read in the view's slices", () => {
    const text = Array.from({ length: 400 }, (_, i) => `  - item ${i} with some words\n\n`).join("") + "- last\n";
    const stream = new MarkdownStream();
    const shown = shownNothing();
    let html = "";
    for (let end = 0; end < text.length; ) {
      end = Math.min(text.length, text.indexOf("\n", end + 3 * 1024) + 1 || text.length);
      html = assemble(stream, shown, text.slice(0, end));
    }
    expect(html.match(/<li>/g)?.length).toBe(401);
    expect(html).toBe(markdownToHtml(text));
  });

  it("starts over when the text is replaced rather than grown", () => {
    const stream = new MarkdownStream();
    const shown = shownNothing();
    assemble(stream, shown, "one\n\ntwo\n\nthree");
    expect(assemble(stream, shown, "other")).toBe(markdownToHtml("other"));
  });

  it("keeps finished blocks out of the tail it re-reads", () => {
    const stream = new MarkdownStream();
    const paragraphs = Array.from({ length: 50 }, (_, i) => `paragraph ${i}`).join("\n\n");
    stream.update(paragraphs);
    expect(stream.update(paragraphs + " grows").tail).toBe("<p>paragraph 48</p>\n<p>paragraph 49 grows</p>\n");
  });

  it("re-reads only the last items of a long open list", () => {
    const stream = new MarkdownStream();
    const items = Array.from({ length: 50 }, (_, i) => `- item ${i}\n`).join("");
    stream.update(items);
    const u = stream.update(items + "- item 50");
    expect(u.list?.reset).toBe(false);
    expect(u.list?.items).toEqual(["<li>item 48</li>\n"]);
    expect(u.list?.tail).toBe("<li>item 49</li>\n<li>item 50</li>\n");
  });
});

describe("markdownToHtml", () => {
  it.each([
    ["two lines stay one paragraph", "a\nb", "<p>a\nb</p>\n"],
    ["task boxes are disabled", "- [x] done", 'disabled="" type="checkbox"'],
    ["bare links become anchors", "go to https://example.com now", '<a href="https://example.com">'],
    ["code gets no highlighting", "```js\nlet a\n```", '<pre><code class="language-js">let a\n</code></pre>'],
    ["raw HTML reaches the sanitiser unchanged", "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"],
  ])("%s", (_name, text, expected) => {
    expect(markdownToHtml(text)).toContain(expected);
  });
});

// Differential fuzz: generated answers, fed as a stream in chunks and as the view's
// slices of a stored answer, must end as the whole text renders, and every state
// shown on the way must be the render of the text shown so far. TW_MD_FUZZ_SEED and
// TW_MD_FUZZ_CASES run it longer by hand.
function prng(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

class Gen {
  constructor(readonly r: () => number) {}
  int(lo: number, hi: number): number {
    return lo + Math.floor(this.r() * (hi - lo + 1));
  }
  chance(p: number): boolean {
    return this.r() < p;
  }
  pick<T>(items: readonly T[]): T {
    return items[Math.floor(this.r() * items.length)];
  }

  words(): string {
    const bits = ["step", "value", "**bold**", "`code`", "*em*", "12", "x_y", "see https://example.com", "a | b", "~~old~~"];
    return Array.from({ length: this.int(1, 5) }, () => this.pick(bits)).join(" ");
  }

  paragraph(): string[] {
    return Array.from({ length: this.int(1, 3) }, () => this.words());
  }

  fence(): string[] {
    const code = Array.from({ length: this.int(0, 3) }, (_, i) => (i === 1 && this.chance(0.3) ? "" : `let v${i} = ${i};`));
    return ["```" + this.pick(["", "js", "cpp"]), ...code, "```"];
  }

  table(): string[] {
    const cols = this.int(1, 3);
    const row = () => "| " + Array.from({ length: cols }, () => this.pick(["a", "**b**", "`c`", "12"])).join(" | ") + " |";
    return [row(), "|" + "---|".repeat(cols), ...Array.from({ length: this.int(0, 3) }, row)];
  }

  list(depth: number): string[] {
    const ordered = this.chance(0.5);
    const bullet = ordered ? this.pick([".", ".", ")"]) : this.pick(["-", "-", "*", "+"]);
    const start = this.pick([1, 1, 2, 9, 99]);
    const count = depth === 0 && this.chance(0.1) ? this.int(10, 30) : this.int(1, 4);
    const spacing = this.pick(["tight", "loose", "mixed"]);
    const indents = this.pick(["flat", "mixed", "outdented"]);
    const flat = this.int(0, 3);
    const lines: string[] = [];
    for (let i = 0; i < count; i++) {
      const indent =
        indents === "flat" ? flat : indents === "mixed" ? this.int(0, 3) : i === count - 1 ? 0 : Math.max(flat, 2);
      const marker = ordered ? `${start + i}${bullet}` : bullet;
      const gap = this.chance(0.85) ? 1 : this.int(2, 4);
      const column = indent + marker.length + gap;
      const pad = " ".repeat(column);
      const first = this.chance(0.08) ? "" : (this.chance(0.1) ? this.pick(["[ ] ", "[x] "]) : "") + this.words();
      lines.push(" ".repeat(indent) + marker + (first ? " ".repeat(gap) + first : ""));
      const inner: string[] = [];
      if (this.chance(0.2)) inner.push(this.chance(0.5) ? this.words() : `${pad}${this.words()}`);
      else if (depth < 2 && this.chance(0.25)) inner.push(...this.list(depth + 1).map((l) => (l ? pad + l : l)));
      else if (this.chance(0.12)) inner.push("", ...this.fence().map((l) => pad + l));
      else if (this.chance(0.12)) inner.push("", ...this.paragraph().map((l) => pad + l));
      lines.push(...inner);
      if (i < count - 1 && (spacing === "loose" || (spacing === "mixed" && this.chance(0.3)))) lines.push("");
    }
    return lines;
  }

  block(): string[] {
    const kind = this.pick(["list", "list", "list", "list", "paragraph", "fence", "table", "heading", "setext", "quote", "hr"]);
    switch (kind) {
      case "list":
        return this.list(0);
      case "paragraph":
        return this.paragraph();
      case "fence":
        return this.fence();
      case "table":
        return this.table();
      case "heading":
        return [`${"#".repeat(this.int(1, 3))} ${this.words()}`];
      case "setext":
        return [this.words(), this.pick(["===", "---"])];
      case "quote":
        return [...(this.chance(0.4) ? this.list(1) : this.paragraph()).map((l) => `> ${l}`), ...(this.chance(0.2) ? [this.words()] : [])];
      default:
        return [this.pick(["---", "***", "- - -"])];
    }
  }

  answer(): string {
    const blocks = Array.from({ length: this.int(1, 5) }, () => this.block().join("\n"));
    let text = blocks[0];
    for (const b of blocks.slice(1)) text += this.pick(["\n\n", "\n\n", "\n\n\n", "\n"]) + b;
    return text + this.pick(["", "\n", "\n\n"]);
  }

  // Prefixes a stream delivers: chunks of a few characters, now and then a burst.
  chunks(text: string): number[] {
    const ends: number[] = [];
    for (let end = 0; end < text.length; ) {
      end = Math.min(text.length, end + (this.chance(0.05) ? this.int(7, 80) : this.int(1, 6)));
      ends.push(end);
    }
    return ends;
  }

  // Prefixes the view reads a stored answer in: slices that end at a line's end.
  slices(text: string): number[] {
    const ends: number[] = [];
    for (let end = 0; end < text.length; ) {
      const cut = text.indexOf("\n", end + this.int(1, 120));
      end = cut < 0 ? text.length : cut + 1;
      ends.push(end);
    }
    return ends;
  }
}

interface FuzzFailure {
  text: string;
  ends: number[];
  at: number;
  shown: string;
  expected: string;
}

// Feeds the prefixes ending at `ends` (the last is the whole text); checks the last
// state, and a few on the way, against the render of the text they show.
function replay(text: string, ends: number[], sampled: Set<number>): FuzzFailure | null {
  const stream = new MarkdownStream();
  const shown = shownNothing();
  for (let i = 0; i < ends.length; i++) {
    const prefix = text.slice(0, ends[i]);
    const html = assemble(stream, shown, prefix);
    if (i === ends.length - 1 || sampled.has(i)) {
      const expected = markdownToHtml(prefix);
      if (html !== expected) return { text, ends, at: i, shown: html, expected };
    }
  }
  return null;
}

describe("MarkdownStream against whole renders of generated answers", () => {
  const seed = Number(import.meta.env.TW_MD_FUZZ_SEED ?? 20261218);
  const cases = Number(import.meta.env.TW_MD_FUZZ_CASES ?? 120);

  it(`ends as the whole text renders (seed ${seed}, ${cases} answers)`, () => {
    const gen = new Gen(prng(seed));
    const failures: FuzzFailure[] = [];
    for (let n = 0; n < cases; n++) {
      const text = gen.answer();
      for (const ends of [gen.chunks(text), gen.slices(text)]) {
        const sampled = new Set(Array.from({ length: 4 }, () => gen.int(0, ends.length - 1)));
        const failure = replay(text, ends, sampled);
        if (failure) failures.push(failure);
      }
    }
    if (import.meta.env.TW_MD_FUZZ_CASES) console.log(`markdown fuzz seed ${seed}: ${cases} answers, ${failures.length} of ${cases * 2} replays differ`);
    const first = failures[0];
    expect(
      first && { replays: cases * 2, differing: failures.length, text: first.text, cuts: first.ends.slice(0, first.at + 1), shown: first.shown, expected: first.expected },
    ).toBeUndefined();
  }, 120_000);
});
