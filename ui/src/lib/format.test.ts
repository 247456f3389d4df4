import { describe, expect, it } from "vitest";
import { contextLabel, formatToolValue, parseToolOutput, sidebarOpenFromCookie } from "./format";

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
