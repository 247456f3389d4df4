import { describe, expect, it } from "vitest";
import { Lexer } from "marked";
import { GUARDS, guardBlockRules } from "./blockGuards";
import { markdownToHtml } from "./markdown";

// Every text a guarded rule matches must pass its guard, or the lexer would read
// a block as something else. Texts are built from indentations, first lines and
// the lines after them that each rule cares about.
const INDENTS = ["", " ", "  ", "   ", "    ", "\t", " \t"];
const FIRST = [
  "---", "***", "___", "- - -", "* * *", "_ _ _", "-- -", "-\t-\t-", "*  *  *  ", "--", "===",
  "<div>", "<DIV class='x'>", "</p>", "<!-- c -->", "<?x?>", "<!DOCTYPE html>", "<![CDATA[x]]>", "<script>x", "<custom-tag a=\"1\">", "<a href='x'>",
  "> q", ">q", ">", "text", "Title", "# h", "```", "~~~", "|a|b|", "- item", "1. item", "[x]: /u",
];
const NEXT = [
  "", "\n", "\n===", "\n---", "\n  --  ", "\n   ===\t", "\n    ===", "\nmore\n===", "\nmore", "\n\n===", "\n \t\n---",
  "\n- item", "\n> q\n===", "\n# h\n---", "\n|-|-|", "\ntext\n\nmore\n---", "\r\n===", "\u2028\n===",
];

function corpus(): string[] {
  const out: string[] = [];
  for (const indent of INDENTS) for (const first of FIRST) for (const next of NEXT) out.push(indent + first + next);
  return out;
}

describe("block rule guards", () => {
  guardBlockRules();
  const sets = Lexer.rules.block as unknown as Record<string, Record<string, RegExp>>;

  it.each(Object.keys(GUARDS))("%s: every text the rule matches passes the guard", (name) => {
    const missed: string[] = [];
    let matched = 0;
    for (const set of [sets.normal, sets.gfm]) {
      for (const src of corpus()) {
        // The engine's own exec, past the guard.
        if (RegExp.prototype.exec.call(set[name], src) === null) continue;
        matched++;
        if (!GUARDS[name](src)) missed.push(JSON.stringify(src));
      }
    }
    expect(matched).toBeGreaterThan(0);
    expect(missed).toEqual([]);
  });

  it("renders each kind of block as before", () => {
    const cases: [string, string][] = [
      ["a\n---\n", "<h2>a</h2>\n"],
      ["a\nb\n===\n", "<h1>a\nb</h1>\n"],
      ["a\n\n---\n", "<p>a</p>\n<hr>\n"],
      ["  * * *\n", "<hr>\n"],
      ["> q\n", "<blockquote>\n<p>q</p>\n</blockquote>\n"],
      ["<div>\nx\n</div>\n", "<div>\nx\n</div>\n"],
      ["- a\n- - -\n- b\n", "<ul>\n<li>a</li>\n</ul>\n<hr>\n<ul>\n<li>b</li>\n</ul>\n"],
    ];
    for (const [text, html] of cases) expect(markdownToHtml(text), JSON.stringify(text)).toBe(html);
  });
});
