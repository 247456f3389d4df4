// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { markdownToHtml } from "./markdown";
import { sanitizeAnswer } from "./sanitize";

// What an answer's Markdown leaves in the page.
function rendered(markdown: string): HTMLElement {
  const box = document.createElement("div");
  box.append(sanitizeAnswer(markdownToHtml(markdown)));
  return box;
}

function shown(markdown: string): string {
  return rendered(markdown).innerHTML.trim();
}

describe("sanitizeAnswer", () => {
  // Each after other content, as a model writes it: first in an answer, an element
  // of the document's head is moved out of the body by the HTML parser and would
  // be dropped whatever the allow-list said.
  it.each([
    ["a style element", "text\n\n<style>button { display: none }</style>", "<p>text</p>"],
    ["a style element inside a paragraph", "text <style>button { display: none }</style> more", "<p>text  more</p>"],
    ["links, bases, metas and scripts", 'text\n\n<link rel="stylesheet" href="https://x/s.css"><base href="https://x/"><meta http-equiv="refresh" content="0;url=https://x"><script>alert(1)</script><noscript>n</noscript><template>t</template>', "<p>text</p>"],
    ["a style attribute", '<p style="position:fixed;inset:0">cover</p>', "<p>cover</p>"],
    ["page classes that position", '<div class="fixed inset-0 z-50">cover</div>', "<div>cover</div>"],
    ["ids, data and ARIA that pass for the page", '<span id="app" data-testid="permission-prompt" aria-label="Allow once" role="button">x</span>', "<p><span>x</span></p>"],
    ["the top layer", '<div popover="manual">over</div><dialog open>modal</dialog>', "<div>over</div>modal"],
    ["a form and its controls", '<form action="https://x"><input name="q"><button>Allow once</button><select><option>a</option></select><textarea>t</textarea><label>l</label></form>', '<input type="checkbox" disabled="">Allow onceatl'],
    ["an image map", '<img src="https://x/a.png" usemap="#m"><map name="m"><area shape="rect" coords="0,0,9,9" href="https://x"></map>', '<p><img src="https://x/a.png"></p>'],
    ["SVG", '<svg width="9999"><foreignObject><button>b</button></foreignObject><a href="javascript:1"><text>t</text></a></svg>after', "<p>after</p>"],
    ["MathML", "<math><mi><style>*{}</style>m</mi></math>", "<p></p>"],
    ["frames and embeds", '<iframe src="https://x"></iframe><object data="https://x"></object><embed src="https://x">', ""],
    ["data: images", '<img src="data:image/png;base64,iVBORw0KGgo=" alt="a">\n\n![b](data:image/svg+xml,<svg/>)', '<img alt="a"><p><img alt="b"></p>'],
    ["sizes on images and tables", '<img src="https://x/a.png" width="5000" height="5000"><table width="5000"><tr><td>c</td></tr></table>', '<p><img src="https://x/a.png"><div class="md-table"><table><tbody><tr><td>c</td></tr></tbody></table></div></p>'],
  ])("drops %s", (_name, markdown, expected) => {
    expect(shown(markdown)).toBe(expected);
  });

  it.each([
    ["https:", "https://example.com/a?b=1", true],
    ["http:", "http://example.com/", true],
    ["mailto:", "mailto:someone@example.com", true],
    ["javascript:", "javascript:alert(1)", false],
    ["javascript: with a tab and capitals", "JaVa\tScRiPt:alert(1)", false],
    ["vbscript:", "vbscript:msgbox(1)", false],
    ["data:", "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", false],
    ["file:", "file:///etc/passwd", false],
    ["the page's own scheme", "tarnwick://localhost/index.html", false],
    ["a relative path", "../settings", false],
    ["a path from the root", "/assets/index.js", false],
    ["protocol-relative", "//example.com/x", false],
  ])("a %s link keeps its address: %s", (_name, url, kept) => {
    for (const markdown of [`[go](<${url}>)`, `<a href="${url}">go</a>`]) {
      const link = rendered(markdown).querySelector("a");
      expect(link?.textContent).toBe("go");
      expect(link?.getAttribute("href") ?? null).toBe(kept ? url : null);
    }
  });

  it.each([
    ["an answer's own tooltip", '<a href="https://evil.example/x" title="https://good.example/">https://good.example/</a>', "https://evil.example/x"],
    ["a Markdown title", '[https://good.example/](https://evil.example/x "https://good.example/")', "https://evil.example/x"],
    ["an address written unnormalised", "[go](<HTTPS://Evil.Example:443/a b>)", "https://evil.example/a%20b"],
    ["a look-alike host", "[go](https://gооgle.com/)", "https://xn--ggle-55da.com/"],
    ["a mail link's extra fields", "[write](<mailto:a@b.c?attach=/etc/passwd&Subject=Hi&cc=e@v.il&body=x%26attach%3D%2Fetc#f>)", "mailto:a@b.c?subject=Hi&body=x%26attach%3D%2Fetc"],
    ["a mail link's hidden address list", "[write](<mailto:a@b.c%2Ce@v.il>)", null],
  ])("a link's tooltip is the address a click opens: %s", (_name, markdown, opened) => {
    const link = rendered(markdown).querySelector("a");
    expect(link?.getAttribute("href") ?? null).toBe(opened);
    expect(link?.getAttribute("title") ?? null).toBe(opened);
  });

  it("leaves nothing inside a link that takes a click or shows a tooltip of its own", () => {
    // Outside a paragraph the HTML parser nests a disclosure inside the link.
    const box = rendered(
      '<a href="https://evil.example/">\n<details><summary>Show more</summary>hidden</details>\n' +
        '<img src="https://x/a.png" title="https://good.example/"> <abbr title="https://good.example/">here</abbr></a>',
    );
    const link = box.querySelector("a");
    expect(link?.textContent?.replace(/\s+/g, " ")).toBe(" Show morehidden here");
    expect(link?.querySelectorAll("a, details, summary, [title]").length).toBe(0);
    expect(link?.getAttribute("title")).toBe("https://evil.example/");
  });

  it("keeps the rest of GitHub-flavoured Markdown as written, a table in a box that scrolls", () => {
    const markdown =
      "# Title\n\nSome **bold**, _em_, ~~gone~~ and `code`.\n\n" +
      "| a | b |\n|:-|-:|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n3. three\n4. four\n\n" +
      "> quote\n\n```js\nlet a = 1;\n```\n\n---\n\n![logo](https://example.com/l.png \"Logo\") <kbd>Ctrl</kbd> <details><summary>more</summary>hidden</details>";
    const html = markdownToHtml(markdown)
      .replace(' class="language-js"', "")
      .replace("<table>", '<div class="md-table"><table>')
      .replace("</table>", "</table></div>");
    const box = document.createElement("div");
    box.innerHTML = html;
    expect(shown(markdown)).toBe(box.innerHTML.trim());
  });
});
