// Markdown to HTML for answers. A streaming answer is re-rendered as it grows, so
// the renderer keeps the HTML of the top-level blocks that can no longer change
// and re-reads only the open tail; the result always equals a render of the whole
// text. Sanitising is the caller's step (it needs the page's DOM).
import { Marked, type Token, type TokensList } from "marked";

const marked = new Marked({ gfm: true, breaks: false, async: false });

export function markdownToHtml(text: string): string {
  return marked.parse(text, { async: false }) as string;
}

/** What changed since the last call: HTML of blocks now final, and the open tail. */
export interface MarkdownUpdate {
  /** True when everything shown so far must be replaced (the text was not only appended to). */
  reset: boolean;
  /** HTML of blocks that became final in this call, in order. */
  committed: string[];
  /** HTML of the blocks that may still change. */
  tail: string;
}

// Blocks stay independent only without reference definitions (a later one changes
// earlier links) and without raw HTML (an element opened in one block and closed in
// another nests differently once parsed whole).
function needsWholeText(tokens: TokensList): boolean {
  if (Object.keys(tokens.links).length > 0) return true;
  let raw = false;
  marked.walkTokens(tokens, (t: Token) => {
    if (t.type === "html" || t.type === "def") raw = true;
  });
  return raw;
}

function renderTokens(tokens: Token[]): string {
  const list = tokens as TokensList;
  list.links = {};
  return marked.parser(list) as string;
}

export class MarkdownStream {
  private text = "";
  private committedLength = 0;
  private whole = false;

  update(text: string): MarkdownUpdate {
    // The lexer reads CR LF as LF; measuring block lengths needs the same text.
    const next = text.replace(/\r\n?/g, "\n");
    let reset = false;
    if (!next.startsWith(this.text) || this.whole) {
      reset = true;
      this.committedLength = 0;
    }
    this.text = next;
    if (!this.whole) {
      const tokens = marked.lexer(next.slice(this.committedLength));
      if (!needsWholeText(tokens)) return this.split(tokens, reset);
      this.whole = true;
    }
    return { reset: true, committed: [], tail: markdownToHtml(next) };
  }

  private split(tokens: TokensList, reset: boolean): MarkdownUpdate {
    // The last real block may still grow (a paragraph, a list, an open fence), and a
    // block is only certainly closed once the one after it has started.
    let last = tokens.length - 1;
    while (last >= 0 && tokens[last].type === "space") last--;
    const committed: string[] = [];
    for (let i = 0; i < last; i++) {
      const t = tokens[i];
      this.committedLength += t.raw.length;
      if (t.type !== "space") committed.push(renderTokens([t]));
    }
    const tail = last >= 0 ? renderTokens(tokens.slice(last)) : "";
    return { reset, committed, tail };
  }
}
