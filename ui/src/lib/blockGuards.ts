// The window's JavaScript engine runs some of the Markdown lexer's block patterns
// without compiling them, and tries them at every position of the text still to
// read: a rule that fails on its first character still costs time in proportion to
// the rest of the answer, once for every block and every list item. A long answer
// then lexes in quadratic time (a 200 KB list took seconds there, against tens of
// milliseconds elsewhere). Each of those rules gets a test of what any match must
// start with, run first; the pattern runs only when the test passes, so the tokens
// are those of the pattern alone.
import { Lexer } from "marked";

// Where the text starts after at most three spaces of indentation.
function indent(src: string): number {
  let i = 0;
  while (i < 3 && src.charCodeAt(i) === 32) i++;
  return i;
}

function afterIndent(src: string): string {
  return src.charAt(indent(src));
}

// A thematic break's first line holds three or more of one marker and nothing else
// but spaces and tabs. A list item starting "- " is refused at its third character,
// which matters most: a list tries this rule on the rest of the text at every item.
function thematicBreak(src: string): boolean {
  let i = indent(src);
  const marker = src.charAt(i);
  if (marker !== "-" && marker !== "_" && marker !== "*") return false;
  let count = 0;
  for (; i < src.length; i++) {
    const c = src.charAt(i);
    if (c === marker) count++;
    else if (c === "\n") break;
    else if (c !== " " && c !== "\t") return false;
  }
  return count >= 3;
}

const UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
const BLANK = /^[ \t]*$/;

// A setext heading's text runs to its underline and cannot cross a blank line, so
// an underline must come before the first blank line.
function underlinedBeforeBlank(src: string): boolean {
  let at = src.indexOf("\n");
  while (at >= 0) {
    const next = src.indexOf("\n", at + 1);
    const line = src.slice(at + 1, next < 0 ? src.length : next);
    if (UNDERLINE.test(line)) return true;
    if (BLANK.test(line)) return false;
    at = next;
  }
  return false;
}

/** What a rule's every match needs, by rule name; exported for the tests. */
export const GUARDS: Record<string, (src: string) => boolean> = {
  hr: thematicBreak,
  html: (src) => afterIndent(src) === "<",
  blockquote: (src) => afterIndent(src) === ">",
  lheading: underlinedBeforeBlank,
  lheadingAfterDef: underlinedBeforeBlank,
};

const guarded = new WeakSet<RegExp>();

function guard(rule: RegExp, mayMatch: (src: string) => boolean): void {
  if (guarded.has(rule)) return;
  guarded.add(rule);
  const exec = RegExp.prototype.exec;
  // An own `exec` serves `test`, `match` and `replace` too: they call it by name.
  Object.defineProperty(rule, "exec", {
    value(this: RegExp, src: string): RegExpExecArray | null {
      return mayMatch(String(src)) ? exec.call(this, src) : null;
    },
  });
}

/**
 * Installs the guards on the lexer's shared block rules; later calls do nothing.
 * Not on the pedantic rules, whose html and headings take other indentation.
 */
export function guardBlockRules(): void {
  const sets = Lexer.rules.block as unknown as Record<string, Record<string, unknown>>;
  for (const set of [sets.normal, sets.gfm]) {
    for (const [name, mayMatch] of Object.entries(GUARDS)) {
      const rule = set[name];
      if (rule instanceof RegExp) guard(rule, mayMatch);
    }
  }
}
