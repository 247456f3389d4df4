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
  /** HTML of the blocks that may still change; while `list` is set, of those after the list. */
  tail: string;
  /** Set while the open tail starts with one list: it grows item by item instead of as a whole. */
  list?: ListUpdate;
}

/**
 * The open list at the start of the tail: `open` + every finished item + `tail` +
 * `close` is its HTML. Items once finished never change while the list stays open.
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
  /** True when the list has ended: `items` were its last, and it stays as it is now. */
  closed: boolean;
}

// The last items of an open list stay open: the last may still grow, and the one
// before it ends only where the last one's marker starts, which a few more
// characters can turn back into text of its own ("-" then "-x").
const OPEN_ITEMS = 2;

interface OpenList {
  /** Where its first unfinished item starts in the text, and its last finished one. */
  done: number;
  last: number;
  /** A loose first item that leaves the items after it as they are, for context. */
  standIn: string;
  ordered: boolean;
  /** Looseness its finished items were rendered with. */
  loose: boolean;
  /**
   * Whether finished items alone make the list loose. Until then the open ones decide,
   * and a line still being written can make it loose and then tight again (the "2"
   * of a nested "2)" first reads as a paragraph after a blank line).
   */
  looseForGood: boolean;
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

function isBlank(text: string, from: number, to: number): boolean {
  for (let i = from; i < to; i++) {
    const c = text.charCodeAt(i);
    if (c !== 32 && c !== 9) return false;
  }
  return true;
}

// Whether the block ending at `at` is final. Until the next block's first line has
// ended, more characters can make it continue the block before ("2" then "2. b"
// continues a loose list, "```" then "```x`" is a lazy line); a table interrupts a
// paragraph only once its delimiter row has ended too. So the line after that first
// line must have ended as well.
function settledAfter(text: string, at: number): boolean {
  let start = at;
  for (;;) {
    const end = text.indexOf("\n", start);
    if (end < 0) return false;
    if (!isBlank(text, start, end)) return text.indexOf("\n", end + 1) >= 0;
    start = end + 1;
  }
}

// What makes a list loose, when an item after this one follows: a blank line at its
// end, or one between the blocks in it.
function makesLoose(item: Tokens.ListItem): boolean {
  return /\n[ \t]*\n[ \t]*$/.test(item.raw) || item.tokens.some((t) => t.type === "space" && /\n.*\n/.test(t.raw));
}

// A first item whose text starts four columns in: every item marker after it, at
// most three spaces in, is its sibling and never its child.
function standInItem(shape: Tokens.List): string {
  const marker = /^ {0,3}(\d{1,9}([.)])|[*+-])/.exec(shape.items[0].raw);
  const bullet = shape.ordered ? `1${marker?.[2] ?? "."}` : (marker?.[1] ?? "-");
  return `${bullet.padEnd(4)}x\n\n`;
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
      if (!needsWholeText(tokens)) return this.split(next, tokens, reset);
      this.whole = true;
    }
    return { reset: true, committed: [], tail: markdownToHtml(next) };
  }

  // Re-reads only the open list's last items and what follows the list, behind one
  // item that gives them their context: the last finished item (whose trailing blank
  // line would make the list loose), or a stand-in loose item once the list is loose
  // for good. Null when the list no longer starts the text read, or its looseness
  // changed: then it is read whole.
  private growList(next: string, reset: boolean): MarkdownUpdate | null {
    const open = this.list!;
    const from = open.looseForGood ? open.done : open.last;
    const context = open.looseForGood ? open.standIn : "";
    const tokens = marked.lexer(context + next.slice(from));
    if (needsWholeText(tokens)) return null;
    const list = tokens[0];
    if (list?.type !== "list" || list.ordered !== open.ordered || list.loose !== open.loose) return null;
    const items = (list as Tokens.List).items.slice(1);
    if (items.length === 0) return null;
    const after = tokens.slice(1);
    const end = from - context.length + list.raw.length;
    const tail = renderTokens(after);
    if (!after.some((t) => t.type !== "space") || !settledAfter(next, end)) {
      return { reset, committed: [], tail, list: this.advance(items, false) };
    }
    // The list has ended for good: its open items are its last, and the text after it
    // is read on its own from now on.
    const html = items.map((item) => renderItem(open.shape, open.open, open.close, item));
    this.list = null;
    this.committedLength = end;
    return { reset, committed: [], tail, list: { reset: false, open: open.open, close: open.close, items: html, tail: "", closed: true } };
  }

  // Marks all but the open items as finished and renders them.
  private advance(items: Tokens.ListItem[], reset: boolean): ListUpdate {
    const open = this.list!;
    const render = (item: Tokens.ListItem) => renderItem(open.shape, open.open, open.close, item);
    const finished = Math.max(0, items.length - OPEN_ITEMS);
    const done: string[] = [];
    for (let i = 0; i < finished; i++) {
      open.looseForGood ||= makesLoose(items[i]);
      open.last = open.done;
      open.done += items[i].raw.length;
      done.push(render(items[i]));
    }
    return { reset, open: open.open, close: open.close, items: done, tail: items.slice(finished).map(render).join(""), closed: false };
  }

  private split(text: string, tokens: TokensList, reset: boolean): MarkdownUpdate {
    // A block is final once what follows it is settled; the blocks after the last
    // final one are read again with the next text.
    const ends: number[] = [];
    let end = this.committedLength;
    for (const t of tokens) ends.push((end += t.raw.length));
    let open = tokens.length;
    while (open > 0 && tokens[open - 1].type === "space") open--;
    let first = 0;
    for (let i = open - 2; i >= 0; i--) {
      if (tokens[i].type !== "space" && settledAfter(text, ends[i])) {
        first = i + 1;
        break;
      }
    }
    while (first < open && tokens[first].type === "space") first++;
    const committed: string[] = [];
    for (let i = 0; i < first; i++) {
      if (tokens[i].type !== "space") committed.push(renderTokens([tokens[i]]));
    }
    if (first > 0) this.committedLength = ends[first - 1];
    const block = tokens[first];
    if (block?.type === "list" && (block as Tokens.List).items.length > OPEN_ITEMS) {
      const shape = block as Tokens.List;
      const [open, close] = listTags(shape);
      this.list = {
        done: this.committedLength,
        last: this.committedLength,
        standIn: standInItem(shape),
        ordered: shape.ordered,
        loose: shape.loose,
        looseForGood: false,
        open,
        close,
        shape: { ...shape, items: [] },
      };
      return { reset, committed, tail: renderTokens(tokens.slice(first + 1)), list: this.advance(shape.items, true) };
    }
    return { reset, committed, tail: renderTokens(tokens.slice(first)) };
  }
}
