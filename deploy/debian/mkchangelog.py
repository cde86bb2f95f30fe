#!/usr/bin/env python3
"""Writes the package's Debian changelog from CHANGELOG.md.

  mkchangelog.py --version X.Y.Z --maintainer "Name <address>" --out FILE CHANGELOG.md

Every released section ("## [X.Y.Z] - YYYY-MM-DD") becomes one entry, newest
first, its "###" groups and bullets kept, wrapped to fit 80 columns; the
unreleased section is left out. The section of --version must exist. FILE
ending in .gz is compressed the way Debian compresses documentation (gzip -9,
no name or time stamp), so the package is the same for the same sources.
"""
import argparse
import datetime
import gzip
import re
import sys
import textwrap

WIDTH = 78


def sections(markdown):
    """[(version, date, [lines])] of the released sections, in file order."""
    out = []
    current = None
    for line in markdown.splitlines():
        m = re.match(r"^## \[([^\]]+)\](?:\s*-\s*(\d{4}-\d{2}-\d{2}))?", line)
        if m:
            current = None
            if m.group(1).lower() != "unreleased":
                if not m.group(2):
                    sys.exit(f"CHANGELOG.md: section {m.group(1)} has no date")
                current = (m.group(1), m.group(2), [])
                out.append(current)
            continue
        if current is not None:
            current[2].append(line)
    return out


def paragraphs(lines):
    """(kind, text) per heading, bullet or paragraph; continuation lines joined."""
    items = []
    for line in lines:
        stripped = line.strip()
        if not stripped:
            items.append(None)
        elif stripped.startswith("### "):
            items.append(["heading", stripped[4:]])
        elif stripped.startswith("- "):
            items.append(["bullet", stripped[2:]])
        elif items and items[-1] is not None and items[-1][0] in ("bullet", "text"):
            items[-1][1] += " " + stripped
        else:
            items.append(["text", stripped])
    return [tuple(i) for i in items if i is not None]


def entry(package, version, date, lines, maintainer):
    body = []
    for kind, text in paragraphs(lines):
        text = text.replace("`", "")
        if kind == "heading":
            if body and body[-1] != "":
                body.append("")
            body.append(f"  {text}:")
        elif kind == "bullet":
            body += textwrap.wrap(text, WIDTH, initial_indent="  * ", subsequent_indent="    ",
                                  break_long_words=False, break_on_hyphens=False)
        else:
            body += textwrap.wrap(text, WIDTH, initial_indent="  ", subsequent_indent="  ",
                                  break_long_words=False, break_on_hyphens=False)
            body.append("")
    while body and body[-1] == "":
        body.pop()
    when = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    stamp = when.strftime("%a, %d %b %Y %H:%M:%S +0000")
    return "\n".join([f"{package} ({version}) stable; urgency=medium", "", *body, "",
                      f" -- {maintainer}  {stamp}", ""])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--maintainer", required=True)
    ap.add_argument("--package", default="siptranslator")
    ap.add_argument("--out", required=True)
    ap.add_argument("changelog")
    args = ap.parse_args()
    with open(args.changelog, encoding="utf-8") as f:
        released = sections(f.read())
    if args.version not in [v for v, _, _ in released]:
        sys.exit(f"CHANGELOG.md has no released section for {args.version}")
    text = "\n".join(entry(args.package, v, d, lines, args.maintainer) for v, d, lines in released)
    data = text.encode("utf-8")
    if args.out.endswith(".gz"):
        with open(args.out, "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
                gz.write(data)
    else:
        with open(args.out, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
