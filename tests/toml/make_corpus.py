#!/usr/bin/env python3
"""Writes the TOML corpus of the differential test (run once; the output is kept).

    make_corpus.py OUT_DIR

OUT_DIR/compare/*.toml: documents of TOML 1.0, valid and invalid; the test
  reads each with our reader and with Python's tomllib and wants the same
  verdict and the same values.
OUT_DIR/own/*.toml with *.json beside each: documents tomllib cannot judge,
  because they use what TOML 1.1 added (newlines and trailing commas in inline
  tables, the escapes \\e and \\xHH, times without seconds) or values our
  reader refuses on purpose (integers beyond 128 bits, floats that overflow,
  nesting past its limit). The .json holds the expected result: the values,
  computed by tomllib from the same data written in TOML 1.0, or
  {"error": true}.

The generator is seeded, so running it again gives the same files.
"""
import json
import os
import random
import re
import shutil
import string
import sys
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tomllib_canonical import canonical  # noqa: E402

rng = random.Random(20260511)

# ---------------------------------------------------------------- values --

# A generated value is a tagged tuple, so that its rendering can vary:
# ("str", s) ("int", n) ("float", x) ("bool", b) ("dt", text) ("array", [..])
# ("table", {key: value}).

TEXT_POOL = (string.ascii_letters + string.digits + " _-.,:;!?/=+#[]{}" + '"' + "'" + "\\"
             + "\t" + "äöüßéñ€中文字😀\u00a0\u200b" + "\b\f\x1b\x7f\n\r\x00")


def gen_text(max_len=12):
    return "".join(rng.choice(TEXT_POOL) for _ in range(rng.randint(0, max_len)))


def gen_key():
    kind = rng.random()
    if kind < 0.6:
        return "".join(rng.choice(string.ascii_lowercase + "_-" + string.digits)
                       for _ in range(rng.randint(1, 8)))
    if kind < 0.8:
        return rng.choice(["a", "b", "key", "name", "1", "-", "_x", "true", "inf", "0x10", "1979-05-27"])
    return gen_text(6)


INT_EDGES = [0, 1, -1, 7, 42, 1000, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, -(2**63),
             -(2**63) - 1, 2**64 - 1, 2**64, 2**127 - 1, 2**127, -(2**127), 2**128 - 1]


def gen_int():
    if rng.random() < 0.4:
        return rng.choice(INT_EDGES)
    return rng.randint(-10**rng.randint(1, 30), 10**rng.randint(1, 30))


FLOAT_EDGES = [0.0, -0.0, 1.0, -1.5, 3.14159, 1e10, 1e-10, 6.02e23, 1.7976931348623157e308, 5e-324,
               2.2250738585072014e-308, 0.1, 100.0, float("inf"), float("-inf"), float("nan")]


def gen_float():
    if rng.random() < 0.4:
        return rng.choice(FLOAT_EDGES)
    return rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-20, 20)


def gen_datetime():
    year, month = rng.randint(1, 9999), rng.randint(1, 12)
    day = rng.randint(1, 28) if month == 2 else rng.randint(1, 30)
    if rng.random() < 0.1:
        year, month, day = rng.choice([(2000, 2, 29), (2024, 2, 29), (1979, 5, 27), (1999, 12, 31)])
    date = f"{year:04}-{month:02}-{day:02}"
    seconds = 0 if rng.random() < 0.3 else rng.randint(0, 59)
    time = f"{rng.randint(0, 23):02}:{rng.randint(0, 59):02}:{seconds:02}"
    if rng.random() < 0.4:
        time += "." + "".join(rng.choice(string.digits) for _ in range(rng.randint(1, 9)))
    offset = rng.choice(["Z", "z", "+00:00", "-07:00", "+05:30", "-00:00", "+23:59"])
    sep = rng.choice(["T", "T", "t", " "])
    kind = rng.randint(0, 3)
    if kind == 0:
        return ("dt", date + sep + time + offset)
    if kind == 1:
        return ("dt", date + sep + time)
    if kind == 2:
        return ("dt", date)
    return ("dt", time)


def gen_value(depth=0):
    r = rng.random()
    if depth < 3 and r < 0.12:
        return ("array", [gen_value(depth + 1) for _ in range(rng.randint(0, 4))])
    if depth < 3 and r < 0.2:
        return ("table", {gen_key(): gen_value(depth + 1) for _ in range(rng.randint(0, 3))})
    r = rng.random()
    if r < 0.35:
        return ("str", gen_text())
    if r < 0.6:
        return ("int", gen_int())
    if r < 0.75:
        return ("float", gen_float())
    if r < 0.85:
        return ("bool", rng.random() < 0.5)
    return gen_datetime()


# ------------------------------------------------------------- rendering --

def escape_basic(text, v11=False):
    out = []
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\t" and rng.random() < 0.5:
            out.append("\t")
        elif code < 0x20 or code == 0x7F or ch == "\t":
            out.append({8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}.get(code, f"\\u{code:04X}"))
        elif v11 and code <= 0xFF and rng.random() < 0.3:
            out.append(f"\\x{code:02x}")
        elif rng.random() < 0.08:
            out.append(f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08X}")
        else:
            out.append(ch)
    text = "".join(out)
    if v11:
        text = text.replace("\\u001B", "\\e")
    return text


def render_string(text, v11=False):
    forms = ["basic"]
    if "'" not in text and not any(ord(c) < 0x20 and c != "\t" or ord(c) == 0x7F for c in text):
        forms.append("literal")
        if "'''" not in text and not text.endswith("'"):
            forms.append("ml_literal")
    forms.append("ml_basic")
    form = rng.choice(forms)
    if form == "basic":
        return '"' + escape_basic(text, v11) + '"'
    if form == "literal":
        return "'" + text + "'"
    if form == "ml_literal":
        return "'''" + ("\n" if rng.random() < 0.5 else "") + text + "'''"
    body = escape_basic(text, v11)
    if rng.random() < 0.3 and " " in body and "\\" not in body:
        # A line-ending backslash trims the break and the indentation after it.
        head, tail = body.split(" ", 1)
        body = head + " \\\n    " + tail
    return '"""' + ("\n" if rng.random() < 0.5 else "") + body + '"""'


def with_underscores(digits):
    if len(digits) < 3 or rng.random() < 0.6:
        return digits
    out = digits[0]
    for d in digits[1:]:
        if rng.random() < 0.3:
            out += "_"
        out += d
    return out


def render_int(n):
    r = rng.random()
    if n >= 0 and r < 0.15:
        return "0x" + with_underscores(format(n, rng.choice(["x", "X"])))
    if n >= 0 and r < 0.25:
        return "0o" + with_underscores(format(n, "o"))
    if n >= 0 and r < 0.32:
        return "0b" + with_underscores(format(n, "b"))
    sign = "-" if n < 0 else ("+" if rng.random() < 0.15 else "")
    return sign + with_underscores(str(abs(n)))


def render_float(x):
    if x != x:
        return rng.choice(["nan", "+nan", "-nan"])
    if x in (float("inf"), float("-inf")):
        return ("-" if x < 0 else rng.choice(["", "+"])) + "inf"
    text = repr(x)
    if "e" in text and rng.random() < 0.5:
        text = text.replace("e", "E")
    if "e" not in text.lower() and rng.random() < 0.3:
        mantissa, _, frac = text.partition(".")
        text = with_underscores(mantissa.lstrip("-")) + "." + with_underscores(frac)
        if x < 0 or (x == 0 and str(x).startswith("-")):
            text = "-" + text
    if text[0] not in "-" and rng.random() < 0.1:
        text = "+" + text
    return text


def render_key(key):
    if key and all(c in string.ascii_letters + string.digits + "_-" for c in key) and rng.random() < 0.8:
        return key
    if "'" not in key and not any(ord(c) < 0x20 or ord(c) == 0x7F for c in key) and rng.random() < 0.4:
        return "'" + key + "'"
    return '"' + escape_basic(key) + '"'


def ws():
    return rng.choice(["", " ", " ", "  ", "\t"])


def render_value(value, v11=False, indent=""):
    tag, data = value
    if tag == "str":
        return render_string(data, v11)
    if tag == "int":
        return render_int(data)
    if tag == "float":
        return render_float(data)
    if tag == "bool":
        return "true" if data else "false"
    if tag == "dt":
        if v11 and data.count(":") >= 2 and rng.random() < 0.5 and "." not in data:
            # TOML 1.1: the seconds may be left off when they are zero.
            return re.sub(r"(\d\d:\d\d):00", r"\1", data) if ":00" in data[-9:] else data
        return data
    if tag == "array":
        items = [render_value(item, v11, indent + "  ") for item in data]
        if rng.random() < 0.3 and items:
            body = "".join(f"\n{indent}  {item}," + (" # note" if rng.random() < 0.3 else "")
                           for item in items)
            return "[" + body + "\n" + indent + "]"
        trailing = "," if items and rng.random() < 0.2 else ""
        return "[" + ws() + ("," + ws()).join(items) + trailing + ws() + "]"
    if tag == "table":
        pairs = [render_key(k) + ws() + "=" + ws() + render_value(v, v11, indent + "  ")
                 for k, v in data.items()]
        if v11 and pairs and rng.random() < 0.6:
            body = "".join(f"\n{indent}  {pair}," + (" # note" if rng.random() < 0.3 else "")
                           for pair in pairs)
            return "{" + body + "\n" + indent + "}"
        if not pairs:
            return "{" + ws() + "}"
        return "{" + ws() + ("," + ws()).join(pairs) + ws() + "}"
    raise ValueError(tag)


def gen_document_tree():
    """A root table whose sub-tables are rendered as sections."""
    root = {gen_key(): gen_value() for _ in range(rng.randint(0, 4))}
    for _ in range(rng.randint(0, 3)):
        section = {gen_key(): gen_value() for _ in range(rng.randint(0, 4))}
        if rng.random() < 0.3:
            section[gen_key()] = ("section", {gen_key(): gen_value() for _ in range(rng.randint(0, 3))})
        if rng.random() < 0.25:
            root[gen_key()] = ("aot", [{gen_key(): gen_value() for _ in range(rng.randint(0, 3))}
                                      for _ in range(rng.randint(1, 3))])
        else:
            root[gen_key()] = ("section", section)
    return root


def render_document(tree, v11=False):
    lines = []
    if rng.random() < 0.3:
        lines.append("# generated document")

    def emit_pairs(table, path):
        nested = []
        for key, value in table.items():
            if value[0] in ("section", "aot"):
                nested.append((key, value))
                continue
            if value[0] == "table" and value[1] and rng.random() < 0.3 and \
                    all(v[0] not in ("table",) for v in value[1].values()):
                # Dotted keys define the same table as an inline one.
                for sub_key, sub_value in value[1].items():
                    lines.append(render_key(key) + ws() + "." + ws() + render_key(sub_key) + ws()
                                 + "=" + ws() + render_value(sub_value, v11))
                continue
            comment = rng.choice(["", "", "", " # trailing comment"])
            lines.append(ws() + render_key(key) + ws() + "=" + ws() + render_value(value, v11) + comment)
        for key, value in nested:
            sub_path = path + [render_key(key)]
            if value[0] == "section":
                lines.append("")
                lines.append("[" + ws() + ".".join(sub_path) + ws() + "]")
                emit_pairs(value[1], sub_path)
            else:
                for element in value[1]:
                    lines.append("")
                    lines.append("[[" + ".".join(sub_path) + "]]")
                    emit_pairs(element, sub_path)

    emit_pairs(tree, [])
    newline = "\r\n" if rng.random() < 0.1 else "\n"
    return newline.join(lines) + (newline if rng.random() < 0.8 else "")


# ------------------------------------------------------ invalid documents --

INVALID = [
    "a = 1\na = 2\n", "[a]\n[a]\n", "a.b = 1\n[a]\n", "[a.b]\nx = 1\n[a]\nb.y = 2\n",
    "a = {}\n[a]\n", "a = {b = 1}\na.c = 2\n", "a = [1]\n[[a]]\n", "[[a]]\n[a]\n", "[a]\n[[a]]\n",
    "a = 1\n[a.b]\n", "a = 01\n", "a = 1__0\n", "a = _1\n", "a = 1_\n", "a = 0x\n", "a = +0x10\n",
    "a = 0b2\n", "a = 0o8\n", "a = 1.\n", "a = .1\n", "a = 1e\n", "a = 1.e5\n", "a = 03.14\n",
    "a = 1979-02-30\n", "a = 1979-13-01\n", "a = 24:00:00\n", "a = 1979-05-27T07:32:00+24:00\n",
    'a = "\\q"\n', 'a = "\\ud800"\n', 'a = "\\U00110000"\n', 'a = "unterminated\n', "a = 'x\n",
    'a = """x\n', "a = '''x\n", 'a = "x\x01"\n', "a = 'x\x7f'\n", "# comment \x00\n", "a = 1 b = 2\n",
    "a =\n", "= 1\n", "a b = 1\n", "[a\n", "[[a]\n", "[a]]\n", "a = [1 2]\n", "a = [,]\n",
    "a = {a = 1 b = 2}\n", "a = {,}\n", "a = tru\n", "a = True\n", "a = nan1\n", "a = infinity\n",
    "a = 1\r\n\rb = 2\n", "\"a\nb\" = 1\n", "a = \"\"\"\"\"\"\"\n", "[]\n", "[a.]\n", "a..b = 1\n",
    "a = [1,,2]\n", 'a = "\\x41"\n', 'a = "\\e"\n', "a = {x = 1,}\n", "a = {\nx = 1}\n", "a = 07:32\n",
    "a = 1979-05-27T07:32Z\n", "\ufeffa = 1\n", "a = 1979-05-27T\n", "a = 1979-05-27 \n", "a.b.c = 1\na.b = 2\n",
    "[a]\nb = 1\n[a.b.c]\n", "x = [{a = 1}]\n[x.b]\n", "a = { b = 1 }\n[a.c]\n", "[[a.b]]\n[a]\nb.c = 1\n",
]

VALID_TRICKY = [
    "[a.b.c]\n[a]\nx = 1\n", "[a.b.c]\n[a]\nb.d = 1\n", "a.b.c = 1\n[a.b.d]\ne = 2\n",
    "[[a]]\nb = 1\n[a.c]\nd = 2\n[[a]]\nb = 3\n", "[[a.b]]\n[a]\nc = 1\n", 'a = """\n\\\n   x"""\n',
    'a = """ ""\\""" """\n', "a = '''''x'''''\n", 'a = """x""""\n', "a = -0\na1 = +0\na2 = -0.0\n",
    "a = 1979-05-27 07:32:00\n", "\"\" = 1\n''.x = 2\n", "a = [[1, 2], ['a'], [], {}]\n",
    "a = 0xDEAD_beef\nb = 0o7_7\nc = 0b1_0\n", "a = 9_223_372_036_854_775_807\n",
    "a = 170141183460469231731687303715884105727\nb = -170141183460469231731687303715884105728\n",
    "a = 340282366920938463463374607431768211455\n", "a = 1e-400\nb = -1e-400\n",
    "a = 1979-05-27T07:32:00.1234567890Z\n", "a = 00:00:00.999999999\n", "x = 1 # c\n# only\n",
    "a = \"\\u00e9\\U0001F600\"\n", "site.\"google.com\" = true\n", "a = {b.c = 1, b.d = 2}\n",
    "[x]\n[x.\"y z\".w]\n", "a = 2024-02-29\n", "a = 'C:\\\\path\\\\'\n", "t = true\nf = false\n",
]

OWN_ERRORS = [
    "a = 340282366920938463463374607431768211456\n", "a = -170141183460469231731687303715884105729\n",
    "a = 0x1_0000_0000_0000_0000_0000_0000_0000_0000\n", "a = 1e400\n", "a = -1.8e308\n",
    "a = " + "[" * 200 + "]" * 200 + "\n", "a = " + "{b = " * 150 + "1" + "}" * 150 + "\n",
    "[" + ".".join(["k"] * 200) + "]\n", "a = 1979-05-27T07:32:00.5\n".replace("07:32:00", "07:32"),
]


def mutate(text):
    chars = list(text)
    for _ in range(rng.randint(1, 3)):
        if not chars:
            break
        i = rng.randrange(len(chars))
        op = rng.random()
        if op < 0.35:
            del chars[i]
        elif op < 0.7:
            chars.insert(i, rng.choice("\"'[]{}=.,#\\ 0aZ_-+:"))
        elif op < 0.85 and i + 1 < len(chars):
            chars[i], chars[i + 1] = chars[i + 1], chars[i]
        else:
            chars[i] = rng.choice("\"'[]{}=.,#\\ 0x1e")
    return "".join(chars)


def uses_v11(text):
    return (re.search(r"\\[ex]", text) is not None
            or re.search(r"(?<![\d:])\d\d:\d\d(?!:\d)", text) is not None
            or re.search(r",\s*}", text) is not None
            or re.search(r"\{[^}\n]*\n", text) is not None)


# ------------------------------------------------------------------ main --

def main(out_dir):
    compare_dir = os.path.join(out_dir, "compare")
    own_dir = os.path.join(out_dir, "own")
    for directory in (compare_dir, own_dir):
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)

    def write(directory, name, text):
        with open(os.path.join(directory, name + ".toml"), "w", encoding="utf-8", newline="") as handle:
            handle.write(text)

    valid = []
    while len(valid) < 160:
        text = render_document(gen_document_tree())
        try:
            tomllib.loads(text)
        except tomllib.TOMLDecodeError:
            continue  # a repeated random key; not what this set is for
        if any(len(m) > 38 and int(m) >= 2**128 for m in re.findall(r"\d{39,}", text)):
            continue
        valid.append(text)
    for i, text in enumerate(valid):
        write(compare_dir, f"valid_{i:03}", text)
    for i, text in enumerate(VALID_TRICKY):
        write(compare_dir, f"tricky_{i:03}", text)
    for i, text in enumerate(t for t in INVALID if not uses_v11(t) and not t.startswith("\ufeff")):
        write(compare_dir, f"invalid_{i:03}", text)
    count = 0
    while count < 160:
        text = mutate(rng.choice(valid))
        if uses_v11(text):
            continue
        write(compare_dir, f"mutant_{count:03}", text)
        count += 1

    # TOML 1.1 documents: the same tree in 1.1 and in 1.0 syntax.
    count = 0
    while count < 60:
        state = rng.getstate()
        tree = gen_document_tree()
        text_v10 = render_document(tree)
        rng.setstate(state)
        tree = gen_document_tree()
        text_v11 = render_document(tree, v11=True)
        if not uses_v11(text_v11) and "{\n" not in text_v11:
            continue
        try:
            expected = {"ok": canonical(tomllib.loads(text_v10))}
        except tomllib.TOMLDecodeError:
            continue
        write(own_dir, f"v11_{count:03}", text_v11)
        with open(os.path.join(own_dir, f"v11_{count:03}.json"), "w", encoding="utf-8") as handle:
            json.dump(expected, handle, ensure_ascii=True, sort_keys=True)
        count += 1
    for i, text in enumerate(OWN_ERRORS):
        write(own_dir, f"refused_{i:03}", text)
        with open(os.path.join(own_dir, f"refused_{i:03}.json"), "w", encoding="utf-8") as handle:
            json.dump({"error": True}, handle)
    for i, text in enumerate(t for t in INVALID if t.startswith("\ufeff")):
        write(own_dir, f"bom_{i:03}", text)
        with open(os.path.join(own_dir, f"bom_{i:03}.json"), "w", encoding="utf-8") as handle:
            json.dump({"error": True}, handle)


if __name__ == "__main__":
    main(sys.argv[1])
