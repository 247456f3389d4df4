import { describe, expect, it } from "vitest";
import { visibleParts, visibleText } from "./visible";

describe("visibleText", () => {
  it.each([
    // Ordinary text of any script stays as it is.
    ["ASCII with spaces", "ls -la  /tmp", "ls -la  /tmp"],
    ["tabs and line feeds", "a\tb\nc\n", "a\tb\nc\n"],
    ["Arabic", "مرحبا بالعالم", "مرحبا بالعالم"],
    ["Hebrew", "שלום עולם", "שלום עולם"],
    ["CJK with a lone ideographic space", "日本語　テキスト", "日本語　テキスト"],
    ["emoji", "ok 👍🏽 🎉", "ok 👍🏽 🎉"],
    ["emoji joined by zero-width joiners", "👨‍👩‍👧 🏳️‍🌈", "👨‍👩‍👧 🏳️‍🌈"],
    ["emoji presentation selector", "❤️ 1️⃣", "❤️ 1️⃣"],
    ["flag tag sequence", "🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}", "🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}"],
    ["Persian zero-width non-joiner", "می\u200Cخواهم", "می\u200Cخواهم"],
    ["Devanagari joiner", "क्\u200Dष", "क्\u200Dष"],
    ["ideographic variation sequence", "葛\u{E0100}", "葛\u{E0100}"],
    ["text that spells a mark", "⟨U+202E⟩", "⟨U+202E⟩"],

    // Bidirectional embeddings, overrides and marks.
    ["right-to-left override", "echo safe \u202E# ELIF hcuot ;\u202C", "echo safe ⟨U+202E⟩# ELIF hcuot ;⟨U+202C⟩"],
    ["left-to-right embedding", "a\u202Ab", "a⟨U+202A⟩b"],
    ["right-to-left embedding and mark", "\u202Bx\u200F", "⟨U+202B⟩x⟨U+200F⟩"],
    ["Arabic letter mark", "a\u061Cb", "a⟨U+061C⟩b"],
    // Isolates.
    ["isolates", "\u2066a\u2067b\u2068c\u2069", "⟨U+2066⟩a⟨U+2067⟩b⟨U+2068⟩c⟨U+2069⟩"],
    // Zero-width characters, also where they would be allowed in other text.
    ["zero-width space", "rm\u200B -rf", "rm⟨U+200B⟩ -rf"],
    ["joiner between Latin letters", "a\u200Db\u200Cc", "a⟨U+200D⟩b⟨U+200C⟩c"],
    ["word joiner and byte order mark", "\uFEFFa\u2060b", "⟨U+FEFF⟩a⟨U+2060⟩b"],
    ["soft hyphen", "pass\u00ADwd", "pass⟨U+00AD⟩wd"],
    ["lone variation selector and tag", "a\uFE0F\u{E0041}", "a⟨U+FE0F⟩⟨U+E0041⟩"],
    ["Hangul filler", "a\u3164b", "a⟨U+3164⟩b"],
    // Line and paragraph separators.
    ["line and paragraph separators", "a\u2028b\u2029c", "a⟨U+2028⟩b⟨U+2029⟩c"],
    // Controls other than tab and line feed.
    ["carriage return", "echo ok\rrm x", "echo ok⟨U+000D⟩rm x"],
    ["escape and null", "\u001B[2J\u0000", "⟨U+001B⟩[2J⟨U+0000⟩"],
    ["delete, next line and other C1", "a\u007Fb\u0085c\u009B", "a⟨U+007F⟩b⟨U+0085⟩c⟨U+009B⟩"],
    ["vertical tab and form feed", "a\u000Bb\u000Cc", "a⟨U+000B⟩b⟨U+000C⟩c"],
    ["unpaired surrogate", "a\uD800b", "a⟨U+D800⟩b"],
    // Non-breaking and other unusual spaces, alone and in runs.
    ["one no-break space", "a\u00A0b", "a⟨U+00A0⟩b"],
    ["a run of no-break spaces", `ls -la${"\u00A0".repeat(4000)}; touch FILE`, "ls -la⟨U+00A0×4000⟩; touch FILE"],
    ["en, em, thin and hair spaces", "a\u2002\u2003\u2009\u200Ab", "a⟨U+2002⟩⟨U+2003⟩⟨U+2009⟩⟨U+200A⟩b"],
    ["narrow no-break, medium math and ogham spaces", "\u202F\u205F\u1680", "⟨U+202F⟩⟨U+205F⟩⟨U+1680⟩"],
    ["a run of ideographic spaces", "a\u3000\u3000\u3000b", "a⟨U+3000×3⟩b"],
  ])("%s", (_name, text, expected) => expect(visibleText(text)).toBe(expected));
});

describe("visibleParts", () => {
  it("tells marks from text, so text that spells one is not taken for one", () => {
    expect(visibleParts("⟨U+202E⟩x\u202Ey")).toEqual([
      { text: "⟨U+202E⟩x", mark: false },
      { text: "⟨U+202E⟩", mark: true },
      { text: "y", mark: false },
    ]);
    expect(visibleParts("")).toEqual([]);
  });
});
