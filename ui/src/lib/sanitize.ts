// The HTML of an answer, reduced to what can only show text inside its own box.
// Answers are written by a model that reads files and web pages, so anything in
// them may be hostile: it must not script the page, style it, put a control or a
// layer over it (the permission prompt above all), or pass for part of the page.
// Hence an allow-list: GitHub-flavoured Markdown's elements with the attributes
// Markdown itself writes, and nothing that carries style, class, id, data-* or
// ARIA (the page's own utility classes could place an element anywhere).
import DOMPurify, { type Config, type DOMPurify as Purifier } from "dompurify";

const TAGS = [
  "p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "code",
  "ul", "ol", "li", "dl", "dt", "dd", "table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td",
  "a", "img", "em", "strong", "b", "i", "u", "s", "del", "ins", "sub", "sup", "kbd", "samp", "var",
  "mark", "small", "abbr", "q", "cite", "span", "div", "details", "summary",
  // Only as the task-list box, which the hook below pins to a disabled checkbox.
  "input",
];
const ATTRIBUTES = ["href", "src", "alt", "title", "align", "start", "colspan", "rowspan", "type", "checked", "disabled", "open"];

// Links open in the system's browser and only these schemes are handed to it; an
// image may come from the web (the page's policy decides whether it loads), never
// from a data: URL, the page's own files or the disk.
const SAFE_URL = /^(?:https?:|mailto:|tel:)/i;

const POLICY: Config & { RETURN_DOM_FRAGMENT: true } = {
  ALLOWED_TAGS: TAGS,
  ALLOWED_ATTR: ATTRIBUTES,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  RETURN_DOM_FRAGMENT: true,
};

let purifier: Purifier | null = null;

// An instance of its own, so these hooks touch nothing else; made on first use,
// since it needs the page's DOM.
function instance(): Purifier {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook("uponSanitizeAttribute", (_node, data) => {
    // Its own URI rule admits relative addresses, other schemes and data: images.
    if ((data.attrName === "href" || data.attrName === "src") && !SAFE_URL.test(data.attrValue)) data.keepAttr = false;
  });
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.nodeName !== "INPUT") return;
    node.setAttribute("type", "checkbox");
    node.setAttribute("disabled", "");
  });
  purifier = p;
  return p;
}

/**
 * The answer's HTML as nodes that can be put in the page. Each table comes in a
 * box of its own (class "md-table"), which scrolls a table wider than the answer.
 */
export function sanitizeAnswer(html: string): DocumentFragment {
  const nodes = instance().sanitize(html, POLICY) ?? document.createDocumentFragment();
  for (const table of nodes.querySelectorAll("table")) {
    const box = document.createElement("div");
    box.className = "md-table";
    table.replaceWith(box);
    box.append(table);
  }
  return nodes;
}
