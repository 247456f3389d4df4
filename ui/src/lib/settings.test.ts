import { describe, expect, it } from "vitest";
import {
  addModel,
  baseUrlForKind,
  cardDirty,
  cardForm,
  cardInput,
  cardProblem,
  dataFolderLabel,
  readCount,
  removeModel,
  validateSkillName,
  validateSubagentName,
  type KnownProvider,
  type StructuredProvider,
} from "./settings";

const skillRule = "Name must be a single path component — letters, digits, dots, hyphens; no '/' or '..'";
const agentRule = "Name must be lowercase alphanumeric with hyphens/underscores only";

describe("name checks", () => {
  it.each([
    ["", "Name is required"],
    ["release-1.2", null],
    ["My Skill_x", null],
    [".", skillRule],
    ["..", skillRule],
    ["a..b", skillRule],
    ["a/b", skillRule],
    ["a\\b", skillRule],
    ["a\0b", skillRule],
    ["C:notes", skillRule],
    ["1:notes", null],
  ])("skill %j -> %j", (name, text) => expect(validateSkillName(name)).toBe(text));

  it.each([
    ["", "Name is required"],
    ["code-reviewer_2", null],
    ["Reviewer", agentRule],
    ["a.b", agentRule],
  ])("subagent %j -> %j", (name, text) => expect(validateSubagentName(name)).toBe(text));
});

describe("data folder of the skill and subagent hints", () => {
  const config = "/home/u/.tarnwick/config.toml";
  it.each([
    ["/home/u/.tarnwick/system.md", "~/.tarnwick"],
    ["/home/u/.tarnwick/data/system.md", "~/.tarnwick/data"],
    ["/home/u/notes/system.md", "~/notes"],
    ["/home/user2/system.md", "/home/user2"],
    ["/srv/tw/system.md", "/srv/tw"],
    ["", ""],
  ])("system.md at %j shows %j", (path, label) => expect(dataFolderLabel(path, config)).toBe(label));

  it("shows the whole path while config.toml's is unknown", () =>
    expect(dataFolderLabel("/home/u/.tarnwick/system.md", "")).toBe("/home/u/.tarnwick"));
});

describe("model list", () => {
  it("adds trimmed new models, makes the first the default, and moves the default on removal", () => {
    const list = { models: [] as string[], default_model: "" };
    expect(addModel(list, "  a ")).toBe(true);
    expect(addModel(list, "a")).toBe(false);
    expect(addModel(list, "   ")).toBe(false);
    expect(addModel(list, "b")).toBe(true);
    expect(list).toEqual({ models: ["a", "b"], default_model: "a" });
    removeModel(list, "a");
    expect(list).toEqual({ models: ["b"], default_model: "b" });
    removeModel(list, "b");
    expect(list).toEqual({ models: [], default_model: "" });
  });
});

const presets = [
  { name: "openai", api_base: "https://api.openai.com/v1" },
  { name: "anthropic", api_base: "https://api.anthropic.com/v1" },
] as KnownProvider[];

describe("base URL on a change of API type", () => {
  it.each([
    ["", "openai_compatible", "openai", "https://api.openai.com/v1"],
    ["https://api.openai.com/v1", "openai", "openai_compatible", ""],
    ["https://api.openai.com/v1", "openai", "anthropic", "https://api.anthropic.com/v1"],
    ["http://mine/v1", "openai_compatible", "openai", "http://mine/v1"],
  ])("%j from %s to %s -> %j", (current, from, to, result) => expect(baseUrlForKind(current, from, to, presets)).toBe(result));
});

describe("provider card form", () => {
  const entry: StructuredProvider = {
    name: "openai",
    kind: "openai",
    api_base: "https://api.openai.com/v1",
    default_model: "gpt-4o",
    models: ["gpt-4o", "gpt-4-turbo"],
    env_var: "OPENAI_API_KEY",
    has_api_key: true,
    timeout_secs: null,
    max_tokens: 4096,
    context_window: null,
  };

  it.each([
    ["nothing", () => {}, "", false, false],
    ["a key typed", () => {}, "sk", false, true],
    ["blanks typed", () => {}, "   ", false, false],
    ["clear set", () => {}, "", true, true],
    ["models reordered", (f) => f.models.reverse(), "", false, true],
    ["max tokens emptied", (f) => (f.max_tokens = "" as unknown as null), "", false, true],
    ["timeout typed", (f) => (f.timeout_secs = 30), "", false, true],
    ["env var emptied", (f) => (f.env_var = ""), "", false, true],
  ] as [string, (f: ReturnType<typeof cardForm>) => void, string, boolean, boolean][])(
    "%s -> dirty %s",
    (_, edit, key, clear, dirty) => {
      const form = cardForm(entry, {});
      edit(form);
      expect(cardDirty(form, entry, false, key, clear)).toBe(dirty);
    },
  );

  it("sends a preset with no kind, trimmed key and variable, and empty numbers as null", () => {
    const form = cardForm(entry, {});
    form.env_var = "  ";
    form.max_tokens = "" as unknown as null;
    expect(cardInput(form, false, " sk-1 ", true)).toEqual({
      kind: null,
      api_base: "https://api.openai.com/v1",
      default_model: "gpt-4o",
      models: ["gpt-4o", "gpt-4-turbo"],
      env_var: null,
      api_key: "sk-1",
      clear_api_key: true,
      timeout_secs: null,
      max_tokens: null,
      context_window: null,
    });
  });
});

describe("count fields", () => {
  const refused = "Max iterations must be a whole number of at least 1.";
  it.each([
    ["empty", "", null, null],
    ["blank", "  ", null, null],
    ["no number", "abc", null, null],
    ["a count", "25", 25, null],
    ["a count as a number", 3, 3, null],
    ["zero", "0", null, refused],
    ["negative", "-4", null, refused],
    ["a fraction", "2.5", null, refused],
  ] as [string, string | number, number | null, string | null][])("%s", (_, text, count, error) => {
    expect(readCount(text, "Max iterations")).toEqual({ count, error });
  });

  it("a provider card with a zero in any count field cannot be saved; empty ones are unset", () => {
    const form = cardForm(null, {});
    expect(cardProblem(form)).toBeNull();
    form.max_tokens = "" as unknown as null;
    expect(cardProblem(form)).toBeNull();
    for (const key of ["timeout_secs", "max_tokens", "context_window"] as const) {
      const zeroed = { ...form, [key]: 0 };
      expect(cardProblem(zeroed)).toMatch(/must be a whole number of at least 1\.$/);
    }
  });
});
