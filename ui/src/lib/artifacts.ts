// The workspace browser's pure rules: the tree from the backend's flat list,
// sizes as people read them, and which files count as pictures.

export interface ArtifactEntry {
  path: string;
  name: string;
  is_dir: boolean;
  size: number;
  modified_ms: number | null;
}

export interface ArtifactNode extends ArtifactEntry {
  children: ArtifactNode[];
}

export interface ArtifactPreview {
  kind: "image" | "text" | "binary" | "too_large" | string;
  text: string | null;
  base64: string | null;
  mime_type: string | null;
  size: number;
}

// The list comes sorted by path, so a directory precedes what it holds; an
// entry whose parent is missing becomes a root rather than being lost.
export function buildArtifactTree(entries: ArtifactEntry[]): ArtifactNode[] {
  const byPath = new Map<string, ArtifactNode>();
  const roots: ArtifactNode[] = [];
  for (const entry of entries) {
    const node: ArtifactNode = { ...entry, children: [] };
    byPath.set(entry.path, node);
    const slash = entry.path.lastIndexOf("/");
    const parent = slash >= 0 ? byPath.get(entry.path.slice(0, slash)) : undefined;
    if (parent) parent.children.push(node);
    else roots.push(node);
  }
  return roots;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

const pictures = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "ico"]);

export function isPicture(name: string): boolean {
  const dot = name.lastIndexOf(".");
  return pictures.has((dot >= 0 ? name.slice(dot + 1) : name).toLowerCase());
}

/** Whether `path` is `root` itself or lies below it. */
export function isAtOrBelow(path: string, root: string): boolean {
  return path === root || path.startsWith(`${root}/`);
}
