#!/usr/bin/env python3
"""Every character of the texts of the packaged pages (scripts/pages/*.html)
outside ASCII is covered by a font that fontconfig knows: on a machine set up
by tools/install-deps.sh the Korean texts are letters, not empty boxes.

Usage: font_coverage_test.py <source folder>"""
import glob
import os
import subprocess
import sys


def covered_code_points():
    """The union of the character sets of every font fontconfig lists."""
    listing = subprocess.run(["fc-list", "--format", "%{charset}\\n"], check=True, capture_output=True,
                             text=True).stdout
    ranges = []
    for line in listing.splitlines():
        for part in line.split():
            first, _, last = part.partition("-")
            ranges.append((int(first, 16), int(last or first, 16)))
    return ranges


def main():
    root = sys.argv[1]
    pages = sorted(glob.glob(os.path.join(root, "scripts", "pages", "*.html")))
    if not pages:
        print("no packaged pages under %s" % root)
        return 1
    wanted = {}
    for page in pages:
        with open(page, encoding="utf-8") as f:
            for c in f.read():
                if ord(c) > 0x7F:
                    wanted.setdefault(c, os.path.basename(page))
    ranges = covered_code_points()
    missing = sorted(c for c in wanted if not any(lo <= ord(c) <= hi for lo, hi in ranges))
    hangul = sum(1 for c in wanted if 0xAC00 <= ord(c) <= 0xD7A3)
    if missing:
        print("no installed font covers %d of the %d characters of the pages: %s" % (
            len(missing), len(wanted), " ".join("U+%04X %s (%s)" % (ord(c), c, wanted[c]) for c in missing)))
        return 1
    if hangul == 0:
        print("the pages hold no Hangul: the test reads the wrong files")
        return 1
    print("%d characters (%d Hangul syllables) of %d pages are covered" % (len(wanted), hangul, len(pages)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
