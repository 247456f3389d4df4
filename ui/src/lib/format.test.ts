import { describe, expect, it } from "vitest";
import { contextLabel, formatToolValue, parseToolOutput, permissionInput, sidebarOpenFromCookie } from "./format";

describe("contextLabel", () => {
  it.each([
    [0, "0 ctx"],
    [999, "999 ctx"],
    [1000, "1.0k ctx"],
    [12345, "12.3k ctx"],
  ])("%d", (tokens, expected) => expect(contextLabel(tokens)).toBe(expected));
});

describe("formatToolValue", () => {
  it.each([
    [undefined, ""],
    [null, ""],
    ["ls -la", "ls -la"],
    [{ command: "ls" }, '{\n  "command": "ls"\n}'],
    [[1, 2], "[\n  1,\n  2\n]"],
  ])("%j", (value, expected) => expect(formatToolValue(value)).toBe(expected));
});

describe("parseToolOutput", () => {
  it.each([
    ["plain", "plain", { text: "plain", truncatedAt: null, timedOut: false }],
    ["time-out", "Command timed out after 30s\npartial", { text: "Command timed out after 30s\npartial", truncatedAt: null, timedOut: true }],
    ["cap at the end", "line1\nline2\n[output truncated at 65536 bytes]\n", { text: "line1\nline2", truncatedAt: 65536, timedOut: false }],
    ["cap first keeps indentation", "[output truncated at 10 bytes]\n\n  indented\n", { text: "  indented", truncatedAt: 10, timedOut: false }],
    ["only the first cap is read", "a [output truncated at 1 bytes] b [output truncated at 2 bytes]", { text: "a  b [output truncated at 2 bytes]", truncatedAt: 1, timedOut: false }],
  ])("%s", (_name, output, expected) => expect(parseToolOutput(output)).toEqual(expected));
});

describe("sidebarOpenFromCookie", () => {
  it.each([
    ["", true],
    ["sidebar_state=true", true],
    ["a=1; sidebar_state=false", false],
    ["sidebar_state=falsey", false],
  ])("%j", (cookie, expected) => expect(sidebarOpenFromCookie(cookie)).toBe(expected));
});

describe("permissionInput", () => {
  const long = "x".repeat(2000);
  it.each([
    ["the command first, whatever the key order", "execute_command", { description: long, command: "touch FILE" },
      { first: [{ name: "command", text: "touch FILE" }], rest: JSON.stringify({ description: long }, null, 2) }],
    ["a write's path and content", "write_file", { content: "a\nb", path: "f.txt" },
      { first: [{ name: "path", text: "f.txt" }, { name: "content", text: "a\nb" }], rest: null }],
    ["an edit's path and both texts", "edit_file", { new_string: "n", old_string: "o", path: "p", note: 1 },
      { first: [{ name: "path", text: "p" }, { name: "old_string", text: "o" }, { name: "new_string", text: "n" }], rest: '{\n  "note": 1\n}' }],
    ["a fetch's address", "web_fetch", { url: "https://example.org/" }, { first: [{ name: "url", text: "https://example.org/" }], rest: null }],
    ["a deciding argument that is not text: all of it", "execute_command", { command: ["rm"] },
      { first: [{ name: "", text: '{\n  "command": [\n    "rm"\n  ]\n}' }], rest: null }],
    ["a deciding argument missing: all of it", "read_file", { file: "x" }, { first: [{ name: "", text: '{\n  "file": "x"\n}' }], rest: null }],
    ["any other tool: all of it", "search", { pattern: "a", path: "." }, { first: [{ name: "", text: '{\n  "pattern": "a",\n  "path": "."\n}' }], rest: null }],
    ["a name from the object's prototype is no tool", "constructor", { command: "x" }, { first: [{ name: "", text: '{\n  "command": "x"\n}' }], rest: null }],
    ["no input", "execute_command", undefined, { first: [], rest: null }],
  ])("%s", (_name, tool, input, expected) => expect(permissionInput(tool, input)).toEqual(expected));
});
