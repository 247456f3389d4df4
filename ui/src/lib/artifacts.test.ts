import { describe, expect, it } from "vitest";
import { buildArtifactTree, formatSize, isAtOrBelow, isPicture, type ArtifactEntry } from "./artifacts";

const entry = (path: string, is_dir = false): ArtifactEntry => ({
  path,
  name: path.slice(path.lastIndexOf("/") + 1),
  is_dir,
  size: 0,
  modified_ms: null,
});

describe("buildArtifactTree", () => {
  it("nests entries under their directories in list order, orphans at the top", () => {
    const tree = buildArtifactTree([
      entry("B.txt"),
      entry("a", true),
      entry("a/b", true),
      entry("a/b/c.txt"),
      entry("a/d.txt"),
      entry("missing/e.txt"),
    ]);
    const shape = (nodes: ReturnType<typeof buildArtifactTree>): unknown =>
      nodes.map((n) => (n.children.length ? { [n.name]: shape(n.children) } : n.name));
    expect(shape(tree)).toEqual(["B.txt", { a: [{ b: ["c.txt"] }, "d.txt"] }, "e.txt"]);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
  ])("%i bytes read %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("isPicture", () => {
  it.each([
    ["photo.PNG", true],
    ["a.b.jpeg", true],
    ["icon.svg", true],
    ["notes.txt", false],
    ["png", true],
    ["README", false],
    ["archive.png.gz", false],
  ])("%s -> %s", (name, picture) => expect(isPicture(name)).toBe(picture));
});

describe("isAtOrBelow", () => {
  it.each([
    ["a", "a", true],
    ["a/b", "a", true],
    ["ab", "a", false],
    ["b/a", "a", false],
  ])("%s under %s -> %s", (path, root, below) => expect(isAtOrBelow(path, root)).toBe(below));
});
