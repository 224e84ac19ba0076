#!/usr/bin/env python3
"""Writes po/rovak.pot from the texts marked in src/, or checks every catalogue
against a fresh one: each marked text translated, none fuzzy, and each
translation with the same placeholders as its text.

usage: check-catalogues.py [--write-pot] SOURCE_DIR XGETTEXT MSGCMP MSGFMT
"""
import os
import re
import subprocess
import sys
import tempfile

XGETTEXT_ARGS = [
    "--language=C++", "--from-code=UTF-8", "--keyword=tr", "--keyword=tr_n:1,2", "--keyword=tr_noop",
    "--add-comments=TRANSLATORS:", "--sort-by-file", "--package-name=Rovak",
]

# "{}" is filled in by fill(); the rest are what a person must see unchanged:
# the options a message names and the symbols that start a report's lines.
PLACEHOLDER = re.compile(r"\{\}|(?<![\w-])--?[a-z][a-z_-]*|[✅⬆⬇⚠✗•→]")


def write_pot(source, xgettext, out):
    files = sorted(
        os.path.relpath(os.path.join(folder, name), source)
        for folder, _, names in os.walk(os.path.join(source, "src"))
        for name in names if name.endswith((".cpp", ".h")))
    # Its warning that the texts are not ASCII says nothing here: they are Catalan, in UTF-8.
    r = subprocess.run([xgettext, *XGETTEXT_ARGS, "-o", out, *files], cwd=source, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"xgettext failed:\n{r.stderr}")


def unquote(lines):
    return "".join(eval(line) for line in lines)  # each line is one C string literal


def entries(po_file):
    """(msgid, [msgstr...], flags) of every entry but the header; a plural's
    forms are checked against its singular, which has the same placeholders."""
    found, flags, field, parts = [], "", None, {}
    def finish():
        if "msgid" in parts and parts["msgid"]:
            found.append((unquote(parts["msgid"]),
                          [unquote(v) for k, v in sorted(parts.items()) if k.startswith("msgstr")], flags))
    with open(po_file, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line:
                finish()
                flags, field, parts = "", None, {}
            elif line.startswith("#,"):
                flags += line
            elif line.startswith("#"):
                continue
            elif line.startswith('"'):
                parts[field].append(line)
            else:
                field, _, rest = line.partition(" ")
                parts.setdefault(field, []).append(rest)
    finish()
    return found


def main():
    args = sys.argv[1:]
    write = args and args[0] == "--write-pot"
    if write:
        args = args[1:]
    source, xgettext, msgcmp, msgfmt = args
    po = os.path.join(source, "po")
    if write:
        write_pot(source, xgettext, os.path.join(po, "rovak.pot"))
        return 0
    with open(os.path.join(po, "LINGUAS")) as f:
        languages = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        pot = os.path.join(tmp, "rovak.pot")
        write_pot(source, xgettext, pot)
        for language in languages:
            catalogue = os.path.join(po, language + ".po")
            # Every text of the sources translated: untranslated and fuzzy entries count as missing.
            r = subprocess.run([msgcmp, catalogue, pot], capture_output=True, text=True)
            if r.returncode != 0:
                failures.append(f"{language}.po misses texts of the sources:\n{r.stderr}")
            r = subprocess.run([msgfmt, "--check", "-o", os.devnull, catalogue], capture_output=True, text=True)
            if r.returncode != 0:
                failures.append(f"{language}.po does not compile:\n{r.stderr}")
            for msgid, msgstrs, flags in entries(catalogue):
                if "fuzzy" in flags:
                    failures.append(f"{language}.po: fuzzy translation of {msgid!r}")
                want = sorted(PLACEHOLDER.findall(msgid))
                for msgstr in msgstrs:
                    if msgstr and sorted(PLACEHOLDER.findall(msgstr)) != want:
                        failures.append(f"{language}.po: the translation of {msgid!r} has "
                                        f"{sorted(PLACEHOLDER.findall(msgstr))}, the text has {want}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
