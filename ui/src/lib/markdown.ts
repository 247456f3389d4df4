// Markdown to HTML for answers. A streaming answer is re-rendered as it grows, so
// the renderer keeps the HTML of the top-level blocks that can no longer change
// and re-reads only the open tail; the result always equals a render of the whole
// text. Sanitising is the caller's step (it needs the page's DOM).
import { Marked, type Token, type Tokens, type TokensList } from "marked";
import { guardBlockRules } from "./blockGuards";

guardBlockRules();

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
  /** HTML of the blocks that may still change ("" while `list` stands for them). */
  tail: string;
  /** Set while the open tail is one list: it grows item by item instead of as a whole. */
  list?: ListUpdate;
}

/**
 * The open list at the end of the text: `open` + every finished item + `tail` + `close`
 * is its HTML. Items once finished never change while the list stays open.
 */
export interface ListUpdate {
  /** True when the list starts over (a new list, or all its items rendered anew). */
  reset: boolean;
  /** The list's tags: `open + close` is the HTML of the list without items. */
  open: string;
  close: string;
  /** HTML of items finished in this call, in order. */
  items: string[];
  /** HTML of the items that may still change. */
  tail: string;
}

// The last items of an open list stay open: the last may still grow, and the one
// before it ends only where the last one's marker starts, which a few more
// characters can turn back into text of its own ("-" then "-x").
const OPEN_ITEMS = 2;

interface OpenList {
  /** Where its first unfinished item starts in the text, and its last finished one. */
  done: number;
  last: number;
  /** A marker of the list's kind, for a stand-in first item. */
  marker: string;
  ordered: boolean;
  /** Looseness its finished items were rendered with. */
  loose: boolean;
  open: string;
  close: string;
  /** A list token of its kind, to render items with. */
  shape: Tokens.List;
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

// One item's HTML is its list's HTML without the list's tags.
function renderItem(shape: Tokens.List, open: string, close: string, item: Tokens.ListItem): string {
  const html = renderTokens([{ ...shape, items: [item] }]);
  return html.slice(open.length, html.length - close.length);
}

function listTags(shape: Tokens.List): [string, string] {
  const empty = renderTokens([{ ...shape, items: [] }]);
  const close = shape.ordered ? "</ol>\n" : "</ul>\n";
  return [empty.slice(0, empty.length - close.length), close];
}

export class MarkdownStream {
  private text = "";
  private committedLength = 0;
  private whole = false;
  private list: OpenList | null = null;

  update(text: string): MarkdownUpdate {
    // The lexer reads CR LF as LF; measuring block lengths needs the same text.
    const next = text.replace(/\r\n?/g, "\n");
    let reset = false;
    if (!next.startsWith(this.text) || this.whole) {
      reset = true;
      this.committedLength = 0;
      this.list = null;
    }
    this.text = next;
    if (!this.whole) {
      if (this.list) {
        const grown = this.growList(next, reset);
        if (grown) return grown;
        this.list = null;
      }
      const tokens = marked.lexer(next.slice(this.committedLength));
      if (!needsWholeText(tokens)) return this.split(tokens, reset);
      this.whole = true;
    }
    return { reset: true, committed: [], tail: markdownToHtml(next) };
  }

  // Re-reads only the open list's last items, behind one item that gives them their
  // context: the last finished item (whose trailing blank line would make the list
  // loose), or a stand-in loose item once the list is loose already. Null when the
  // list no longer ends the text, or its looseness changed: then it is read whole.
  private growList(next: string, reset: boolean): MarkdownUpdate | null {
    const open = this.list!;
    const source = open.loose ? `${open.marker} x\n\n${next.slice(open.done)}` : next.slice(open.last);
    const tokens = marked.lexer(source);
    if (needsWholeText(tokens)) return null;
    const real = tokens.filter((t) => t.type !== "space");
    const list = real[0];
    if (real.length !== 1 || list.type !== "list" || list.ordered !== open.ordered || list.loose !== open.loose) return null;
    const items = (list as Tokens.List).items.slice(1);
    if (items.length === 0) return null;
    return { reset, committed: [], tail: "", list: this.advance(items, false) };
  }

  // Marks all but the open items as finished and renders them.
  private advance(items: Tokens.ListItem[], reset: boolean): ListUpdate {
    const open = this.list!;
    const render = (item: Tokens.ListItem) => renderItem(open.shape, open.open, open.close, item);
    const finished = Math.max(0, items.length - OPEN_ITEMS);
    const done: string[] = [];
    for (let i = 0; i < finished; i++) {
      open.last = open.done;
      open.done += items[i].raw.length;
      done.push(render(items[i]));
    }
    return { reset, open: open.open, close: open.close, items: done, tail: items.slice(finished).map(render).join("") };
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
    const block = tokens[last];
    if (block?.type === "list" && (block as Tokens.List).items.length > OPEN_ITEMS) {
      const shape = block as Tokens.List;
      const [open, close] = listTags(shape);
      const marker = /^ {0,3}(\d{1,9}([.)])|[*+-])/.exec(shape.items[0].raw);
      this.list = {
        done: this.committedLength,
        last: this.committedLength,
        marker: shape.ordered ? `1${marker?.[2] ?? "."}` : (marker?.[1] ?? "-"),
        ordered: shape.ordered,
        loose: shape.loose,
        open,
        close,
        shape: { ...shape, items: [] },
      };
      return { reset, committed, tail: "", list: this.advance(shape.items, true) };
    }
    const tail = last >= 0 ? renderTokens(tokens.slice(last)) : "";
    return { reset, committed, tail };
  }
}
