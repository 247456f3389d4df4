// Text from outside (a model's tool input, a file name, a session title) shown
// so that it reads as what it is: a character that would change how the text
// around it reads, or that cannot be seen, is shown as a mark such as
// ⟨U+202E⟩ instead of being applied. Ordinary text of any script, tabs and
// line feeds stay as they are.

export type VisiblePart = { text: string; mark: false } | { text: string; mark: true };

// Controls, format characters (bidi embeddings, overrides and isolates,
// zero-width characters), line and paragraph separators, every space but the
// plain one, default-ignorable code points (fillers, variation selectors,
// tags) and unpaired surrogates.
const SUSPECT = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}\p{Default_Ignorable_Code_Point}\p{Cs}]/u;
const EMOJI_BASE = /[\p{Extended_Pictographic}\p{Emoji_Modifier}\uFE0F]/u;
const PICTOGRAPH = /\p{Extended_Pictographic}/u;
const EMOJI = /\p{Emoji}/u;
const IDEOGRAPH = /\p{Ideographic}/u;
const NON_LATIN_LETTER = /^(?![\p{Script=Latin}\p{Script=Common}])[\p{L}\p{M}]$/u;
const ZWNJ = 0x200c;
const ZWJ = 0x200d;
const BLACK_FLAG = 0x1f3f4;
const TAG_FIRST = 0xe0020;
const TAG_LAST = 0xe007e;
const CANCEL_TAG = 0xe007f;

const isTag = (cp: number | undefined) => cp !== undefined && cp >= TAG_FIRST && cp <= TAG_LAST;
const matches = (re: RegExp, cp: number | undefined) => cp !== undefined && re.test(String.fromCodePoint(cp));

/** The code points at `i` and after that are ordinary text although suspect alone: how many. */
function ordinaryRun(cps: number[], i: number): number {
  const cp = cps[i];
  const before = cps[i - 1];
  const after = cps[i + 1];
  if (cp === 0x09 || cp === 0x0a || cp === 0x20) return 1;
  // A lone ideographic space belongs to CJK text; a run of them is padding.
  if (cp === 0x3000 && before !== 0x3000 && after !== 0x3000) return 1;
  // Emoji sequences: joiners between pictographs, presentation selectors, flag tags.
  if (cp === ZWJ && matches(EMOJI_BASE, before) && matches(PICTOGRAPH, after)) return 1;
  if ((cp === 0xfe0e || cp === 0xfe0f) && matches(EMOJI, before)) return 1;
  if (isTag(cp) && before === BLACK_FLAG) {
    let end = i;
    while (isTag(cps[end])) end++;
    if (cps[end] === CANCEL_TAG) return end + 1 - i;
  }
  // Ideographic variation sequences.
  if (cp >= 0xe0100 && cp <= 0xe01ef && matches(IDEOGRAPH, before)) return 1;
  // Joiners and non-joiners shape letters of joining scripts (Persian, Indic).
  if ((cp === ZWJ || cp === ZWNJ) && matches(NON_LATIN_LETTER, before) && matches(NON_LATIN_LETTER, after)) return 1;
  return 0;
}

function markText(cp: number, count: number): string {
  const hex = cp.toString(16).toUpperCase().padStart(4, "0");
  return count > 1 ? `⟨U+${hex}×${count}⟩` : `⟨U+${hex}⟩`;
}

/** `text` as ordinary parts and marks, in order; a run of one suspect character is one mark with its count. */
export function visibleParts(text: string): VisiblePart[] {
  const cps = Array.from(text, (c) => c.codePointAt(0)!);
  const parts: VisiblePart[] = [];
  let plain = "";
  let i = 0;
  while (i < cps.length) {
    const cp = cps[i];
    const ordinary = SUSPECT.test(String.fromCodePoint(cp)) ? ordinaryRun(cps, i) : 1;
    if (ordinary > 0) {
      for (let k = 0; k < ordinary; k++) plain += String.fromCodePoint(cps[i + k]);
      i += ordinary;
      continue;
    }
    let end = i + 1;
    while (cps[end] === cp) end++;
    if (plain) parts.push({ text: plain, mark: false });
    plain = "";
    parts.push({ text: markText(cp, end - i), mark: true });
    i = end;
  }
  if (plain) parts.push({ text: plain, mark: false });
  return parts;
}

/** `text` with its marks, as one string (where only text can be shown). */
export function visibleText(text: string): string {
  return visibleParts(text)
    .map((p) => p.text)
    .join("");
}
