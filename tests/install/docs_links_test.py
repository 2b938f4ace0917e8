#!/usr/bin/env python3
"""Every relative link and picture in README.md and docs/*.md leads somewhere.

docs_links_test.py SOURCE_DIR checks the project's documents: a relative
link or picture must name an existing file or folder, and a #fragment must
name a heading of the document it points into, by GitHub's rules for the
anchors of headings. Each broken link is printed with its file and line,
and the exit status is then 1.

docs_links_test.py --self-test runs the checker over small documents with
known faults, so a checker that stopped seeing them fails too.
"""
import re
import sys
import tempfile
import unicodedata
from pathlib import Path

FENCE = re.compile(r"^ {0,3}(```|~~~)")
# A link or picture: [text](target) or ![alt](target), the text possibly
# running over several lines, the target up to the first blank or ")".
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_SOURCE = re.compile(r"""<(?:img|a)\b[^>]*?\b(?:src|href)\s*=\s*["']([^"']*)["']""", re.I)


def without_code(text, inline=True):
    """The text with fenced blocks (and inline code) blanked, lines kept."""
    lines = []
    fenced = None
    for line in text.split("\n"):
        match = FENCE.match(line)
        if fenced is None and match:
            fenced = match.group(1)
            lines.append("")
        elif fenced is not None:
            if line.strip().startswith(fenced):
                fenced = None
            lines.append("")
        else:
            lines.append(line)
    if not inline:
        return "\n".join(lines)
    # An inline code span stays as a word, so a link whose text is code
    # ([`quellaro(1)`](...)) is still a link.
    return re.sub(r"(`+)(?:(?!\1).)+?\1", "code", "\n".join(lines), flags=re.S)


def slug(heading):
    """GitHub's anchor for a heading: its text as shown, lower case, with
    punctuation dropped and each blank a hyphen."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.replace("`", "").lower()
    kept = []
    for char in text:
        if char in " -_" or unicodedata.category(char)[0] in "LNM":
            kept.append("-" if char == " " else char)
    return "".join(kept)


def anchors(path, cache={}):
    """The anchors of a Markdown file's headings, repeats numbered as GitHub
    numbers them (name, name-1, name-2, ...)."""
    if path not in cache:
        seen = {}
        found = set()
        for line in without_code(path.read_text(encoding="utf-8"), inline=False).split("\n"):
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def problems_in(document, root):
    text = without_code(document.read_text(encoding="utf-8"))
    targets = [(m.group(1), m.start()) for m in LINK.finditer(text)]
    targets += [(m.group(1), m.start()) for m in HTML_SOURCE.finditer(text)]
    found = []
    for target, at in sorted(targets, key=lambda t: t[1]):
        where = f"{document.relative_to(root)}:{text.count(chr(10), 0, at) + 1}"
        if not target:
            found.append(f"{where}: a link without a target")
            continue
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
            continue  # an address elsewhere (https:, mailto:)
        file_part, _, fragment = target.partition("#")
        linked = (document.parent / file_part).resolve() if file_part else document
        if not linked.exists():
            found.append(f"{where}: {target}: no such file")
            continue
        if root.resolve() not in linked.resolve().parents and linked.resolve() != root.resolve():
            found.append(f"{where}: {target}: outside the project")
            continue
        if fragment:
            if linked.suffix != ".md" or linked.is_dir():
                found.append(f"{where}: {target}: a heading asked of a file that has none")
            elif fragment not in anchors(linked):
                found.append(f"{where}: {target}: no such heading in {linked.name}")
    return found


def check(root):
    root = Path(root)
    documents = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    found = []
    for document in documents:
        if not document.is_file():
            found.append(f"{document.relative_to(root)}: missing")
            continue
        found += problems_in(document, root)
    return found


# (what the document holds, what the checker must say of it: a part of each
# problem's text, in order; nothing for a document without faults)
CASES = [
    ("[ok](docs/guide.md) ![pic](docs/pic.png) [top](#title)", []),
    ("[a](docs/guide.md#second-part) [b](docs/guide.md#second-part-1)", []),
    ("[a](docs/guide.md#quellaro-scan-and-csv) [b](docs/guide.md#dual-mono--tracks)", []),
    ("[web](https://example.org/x#y) [mail](mailto:a@b.c)", []),
    ("```sh\n[not a link](nowhere.md)\n```\n`[code](nowhere.md)`", []),
    ("[gone](docs/gone.md)", ["docs/gone.md: no such file"]),
    ("![a picture over\ntwo lines](docs/gone.png)", ["README.md:1: docs/gone.png: no such file"]),
    ("[x](docs/guide.md#no-such-part)", ["no such heading in guide.md"]),
    ("[x](#second-part-2)", ["#second-part-2: no such heading in README.md"]),
    ("[x](docs/pic.png#part)", ["a heading asked of a file that has none"]),
    ("line\n[x](../outside.md)", ["README.md:2: ../outside.md: outside the project"]),
    ('<img src="docs/gone.png">', ["docs/gone.png: no such file"]),
    ("[a](docs/gone.md) [b](#nope)", ["docs/gone.md", "#nope"]),
]

GUIDE = """# Guide

## Second part

## Second part

## `quellaro-scan` and CSV

## Dual mono & tracks

[back](../README.md#title)
"""


def self_test():
    failures = 0
    for index, (readme, expected) in enumerate(CASES):
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch) / "project"
            (root / "docs").mkdir(parents=True)
            (root / "docs" / "guide.md").write_text(GUIDE, encoding="utf-8")
            (root / "docs" / "pic.png").write_bytes(b"")
            (Path(scratch) / "outside.md").write_text("# Outside\n", encoding="utf-8")
            (root / "README.md").write_text("# Title\n\n" + readme + "\n", encoding="utf-8")
            anchors.__defaults__[0].clear()
            said = check(root)
            # The document's two heading lines shift every line number by two.
            said = [re.sub(r"README\.md:(\d+)", lambda m: f"README.md:{int(m.group(1)) - 2}", s)
                    for s in said]
            ok = len(said) == len(expected) and all(e in s for e, s in zip(expected, said))
            if not ok:
                failures += 1
                print(f"case {index}: {readme!r}\n  expected {expected}\n  said     {said}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = check(sys.argv[1])
    for problem in found:
        print(problem)
    if found:
        print(f"{len(found)} broken links")
        return 1
    print("every link and picture leads somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main())
