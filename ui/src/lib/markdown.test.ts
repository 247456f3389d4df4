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
// kept, its open ones replaced) or the tail.
interface Shown {
  blocks: string[];
  items: string[];
}

function assemble(stream: MarkdownStream, shown: Shown, text: string): string {
  const u = stream.update(text);
  if (u.reset) shown.blocks.length = 0;
  shown.blocks.push(...u.committed);
  if (!u.list) return shown.blocks.join("") + u.tail;
  if (u.list.reset) shown.items.length = 0;
  shown.items.push(...u.list.items);
  return shown.blocks.join("") + u.list.open + shown.items.join("") + u.list.tail + u.list.close;
}

const shownNothing = (): Shown => ({ blocks: [], items: [] });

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
    expect(stream.update(paragraphs + " grows").tail).toBe("<p>paragraph 49 grows</p>\n");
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
