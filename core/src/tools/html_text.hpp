// html_to_text: the few fixed rules by which `web_fetch` turns an HTML page
// into plain text. Deliberately not an HTML parser: it removes script and
// style blocks, drops every tag (a line break for block-like ones), decodes
// seven entities and tidies the lines, exactly as described below, so that the
// model sees the same text for the same page every time.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::tools {

// In order:
// 1. Removes every script block, then every style block: from "<script" to the
//    next "</script>" (ASCII case ignored; plain substring matches, so
//    "<scripts" opens a block and "</script >" does not close one); an opening
//    without a closing removes the rest of the text.
// 2. Drops every tag, from "<" to the next ">" (or the end). A tag whose name
//    (lower-cased, after leading "/", up to the first white space) is p, br,
//    li, tr, h1 to h6 or div leaves one "\n"; "<br/>" names "br/" and leaves
//    nothing, nor does a tag with white space before its name.
// 3. Replaces &nbsp; &amp; &quot; &apos; &#39; &lt; &gt;, each everywhere and in
//    this order (so "&amp;lt;" ends as "<"); no other entity.
// 4. Trims every line (a "\r" before "\n" dropped) of Unicode white space and
//    writes it with "\n"; leading blank lines vanish and every run of blank
//    lines becomes one.
// 5. Removes the trailing white space of the whole.
// `html` is expected to be UTF-8; other bytes pass through untouched.
std::string html_to_text(std::string_view html);

}  // namespace tarnwick::tools
