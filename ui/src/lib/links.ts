// Where a link in an answer leads. A click hands exactly this address to the
// system's opener and the link's tooltip shows it, so what a link says it opens
// and what it opens are one text. The backend holds the opener to the same rule.

const ADDRESS_LOCAL = /^[A-Za-z0-9.!$'*+=^_`{|}~-]+$/;
const ADDRESS_DOMAIN = /^[A-Za-z0-9.-]+$/;

// One plain address, or none: no percent-escapes, lists or parts that a mail
// program could read as more header fields.
function isMailAddress(text: string): boolean {
  if (text === "") return true;
  const at = text.indexOf("@");
  return at > 0 && ADDRESS_LOCAL.test(text.slice(0, at)) && ADDRESS_DOMAIN.test(text.slice(at + 1));
}

// A mail program acts on the header fields it knows ("attach" names local files
// some of them attach), so only the address, the subject and the body pass.
function mailtoDestination(rest: string): string | null {
  const withoutFragment = rest.split("#", 1)[0];
  const question = withoutFragment.indexOf("?");
  const address = question < 0 ? withoutFragment : withoutFragment.slice(0, question);
  if (!isMailAddress(address)) return null;
  const kept = new Map<string, string>();
  const fields = question < 0 ? [] : withoutFragment.slice(question + 1).split("&");
  for (const field of fields) {
    const equals = field.indexOf("=");
    const name = (equals < 0 ? field : field.slice(0, equals)).toLowerCase();
    if ((name !== "subject" && name !== "body") || kept.has(name)) continue;
    const value = equals < 0 ? "" : field.slice(equals + 1);
    if (!/^[\x21-\x7e]*$/.test(value)) return null;
    kept.set(name, `${name}=${value}`);
  }
  return `mailto:${address}${kept.size > 0 ? `?${[...kept.values()].join("&")}` : ""}`;
}

/**
 * The address a click on a link to `href` opens, as the opener receives it, or
 * null when it opens nothing: http(s) (not the page's own origin), tel: and
 * mailto: (only its address, subject and body) absolute URLs.
 */
export function linkDestination(href: string, pageOrigin: string): string | null {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  switch (url.protocol) {
    case "http:":
    case "https:":
      return url.origin === pageOrigin ? null : url.href;
    case "tel:":
      return url.href;
    case "mailto:":
      return mailtoDestination(url.href.slice("mailto:".length));
    default:
      return null;
  }
}
