// The HTML of an answer, reduced to what can only show text inside its own box.
// Answers are written by a model that reads files and web pages, so anything in
// them may be hostile: it must not script the page, style it, put a control or a
// layer over it (the permission prompt above all), or pass for part of the page.
// Hence an allow-list: GitHub-flavoured Markdown's elements with the attributes
// Markdown itself writes, and nothing that carries style, class, id, data-* or
// ARIA (the page's own utility classes could place an element anywhere).
import DOMPurify, { type Config, type DOMPurify as Purifier } from "dompurify";
import { linkDestination } from "./links";

const TAGS = [
  "p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "code",
  "ul", "ol", "li", "dl", "dt", "dd", "table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td",
  "a", "img", "em", "strong", "b", "i", "u", "s", "del", "ins", "sub", "sup", "kbd", "samp", "var",
  "mark", "small", "abbr", "q", "cite", "span", "div", "details", "summary",
  // Only as the task-list box, which the hook below pins to a disabled checkbox.
  "input",
];
const ATTRIBUTES = ["href", "src", "alt", "title", "align", "start", "colspan", "rowspan", "type", "checked", "disabled", "open"];

// An image may come from the web (the page's policy decides whether it loads),
// never from a data: URL, the page's own files or the disk.
const SAFE_SRC = /^(?:https?:|mailto:|tel:)/i;
// What a click inside a link would do instead of opening it: a disclosure toggle,
// or a link of its own.
const CLICKABLE = "a, details, summary";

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
    if (data.attrName === "src" && !SAFE_SRC.test(data.attrValue)) data.keepAttr = false;
    // A link keeps only the address its click opens.
    if (data.attrName === "href") {
      const destination = linkDestination(data.attrValue, window.location.origin);
      if (destination === null) data.keepAttr = false;
      else data.attrValue = destination;
    }
  });
  p.addHook("afterSanitizeAttributes", (node) => {
    // A link's tooltip is where it leads, whatever the answer wrote there.
    if (node.nodeName === "A") {
      const href = node.getAttribute("href");
      if (href === null) node.removeAttribute("title");
      else node.setAttribute("title", href);
    }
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
  // Inside a link, nothing else takes a click or shows a tooltip of its own.
  for (const link of nodes.querySelectorAll("a")) {
    for (const inner of link.querySelectorAll(CLICKABLE)) inner.replaceWith(...inner.childNodes);
    for (const titled of link.querySelectorAll("[title]")) titled.removeAttribute("title");
  }
  for (const table of nodes.querySelectorAll("table")) {
    const box = document.createElement("div");
    box.className = "md-table";
    table.replaceWith(box);
    box.append(table);
  }
  return nodes;
}
