#!/usr/bin/env python3
"""Makes a program's --help text (a C++ header) and its manual page (roff)
from one help source (src/app/help/*.txt), so that the two never drift.

Usage: gen-help.py SOURCE --header OUT.hpp --symbol NAME [--man OUT.N --version V]

The source, UTF-8, line by line:
  # ...                      a comment
  programa: NAME             the program's name
  secao: N                   the manual's section (1 or 8)
  resumo: TEXT               one line for the page's NOME section
  uso: ARGUMENTS             a usage line (the name is put in front); one or more
  (text)                     the description: paragraphs separated by blank lines
  == Título                  a section, in --help as "Título:" and in the page
                             as its heading; "== Título [manual]" is a section
                             of the page only
Inside a section, or the description, a line that starts at the margin and
is followed by indented lines is a term (an option, a command, a field) and
the indented lines are what it does; leave a blank line between a paragraph
and a list. Lines that begin with "$ " are commands, shown as written. Lines are printed in --help as written: wrap them below 80
columns in the source.
"""
import argparse
import os
import re
import sys

TERM_COLUMN_MAX = 20  # a longer term gets a line of its own in --help


class HelpError(Exception):
    pass


def parse(path):
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n").rstrip() for line in f]
    head = {"uso": []}
    sections = [{"title": None, "manual_only": False, "lines": []}]
    in_head = True
    for number, line in enumerate(lines, 1):
        if line.startswith("#"):
            continue
        key = re.match(r"^(programa|secao|resumo|uso):\s?(.*)$", line)
        if in_head and key:
            if key.group(1) == "uso":
                head["uso"].append(key.group(2))
            else:
                head[key.group(1)] = key.group(2)
            continue
        if in_head and not line:
            continue
        in_head = False
        if line.startswith("== "):
            title = line[3:].strip()
            manual_only = title.endswith("[manual]")
            if manual_only:
                title = title[: -len("[manual]")].strip()
            sections.append({"title": title, "manual_only": manual_only, "lines": []})
        elif key:
            raise HelpError(f"{path}:{number}: '{key.group(1)}:' after the text began")
        else:
            sections[-1]["lines"].append(line)
    for k in ("programa", "secao", "resumo"):
        if k not in head:
            raise HelpError(f"{path}: no '{k}:' line")
    if not head["uso"]:
        raise HelpError(f"{path}: no 'uso:' line")
    for s in sections:
        s["blocks"] = blocks(s["lines"])
    return head, sections


def blocks(lines):
    """Paragraphs ("par", [lines]) and lists ("list", [(term, [lines])])."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line:
            i += 1
            continue
        if line.startswith("$ "):
            code = []
            while i < len(lines) and lines[i].startswith("$ "):
                code.append(lines[i])
                i += 1
            out.append(("code", code))
            continue
        if line[0].isspace():
            raise HelpError(f"indented line without a term: {line.strip()!r}")
        if i + 1 < len(lines) and lines[i + 1][:1].isspace() and lines[i + 1].strip():
            items = []
            while i < len(lines) and lines[i] and not lines[i][0].isspace():
                if not (i + 1 < len(lines) and lines[i + 1][:1].isspace() and lines[i + 1].strip()):
                    break
                term = lines[i]
                i += 1
                text = []
                while i < len(lines) and lines[i][:1].isspace() and lines[i].strip():
                    text.append(lines[i].strip())
                    i += 1
                items.append((term, text))
            out.append(("list", items))
            continue
        par = []
        while i < len(lines) and lines[i] and not lines[i][0].isspace() and not lines[i].startswith("$ "):
            par.append(lines[i])
            i += 1
        out.append(("par", par))
    return out


def help_text(head, sections):
    name = head["programa"]
    out = []
    for n, uso in enumerate(head["uso"]):
        out.append(("Uso: " if n == 0 else "     ") + name + (" " + uso if uso else ""))
    for s in sections:
        if s["manual_only"] or not s["blocks"]:
            continue
        out.append("")
        if s["title"]:
            out.append(s["title"] + ":")
        for n, (kind, body) in enumerate(s["blocks"]):
            if n:
                out.append("")
            if kind == "par":
                out.extend(body)
                continue
            if kind == "code":
                out.extend("  " + line for line in body)
                continue
            fitting = [len(term) for term, _ in body if len(term) <= TERM_COLUMN_MAX]
            width = max(fitting or [0]) + 2
            for term, text in body:
                if len(term) + 2 > width:
                    out.append("  " + term)
                    out.extend(" " * (2 + width) + t for t in text)
                else:
                    out.append("  " + term.ljust(width) + text[0])
                    out.extend(" " * (2 + width) + t for t in text[1:])
    return "\n".join(out) + "\n"


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def man_page(head, sections, version, source_name):
    name = head["programa"]
    out = [
        f'.\\" Made by tools/gen-help.py from src/app/help/{source_name}; edit that file.',
        f'.TH {roff(name.upper())} {head["secao"]} "" "quenmar {roff(version)}" '
        f'"{"Comandos de administração" if head["secao"] == "8" else "Comandos do usuário"}"',
        ".SH NOME",
        f"{roff(name)} \\- {roff(head['resumo'])}",
        ".SH SINOPSE",
    ]
    for n, uso in enumerate(head["uso"]):
        if n:
            out.append(".br")
        out.append(f".B {roff(name)}")
        if uso:
            out.append(roff(uso))
    for s in sections:
        if not s["blocks"]:
            continue
        out.append(".SH " + roff((s["title"] or "Descrição").upper()))
        for n, (kind, body) in enumerate(s["blocks"]):
            if kind == "par":
                if n:
                    out.append(".PP")
                out.extend(roff(line) for line in body)
                continue
            if kind == "code":
                out += [".PP", ".RS", ".nf"] + [roff(line) for line in body] + [".fi", ".RE"]
                continue
            for term, text in body:
                out.append(".TP")
                out.append("\\fB" + roff(term) + "\\fR")
                out.extend(roff(t) for t in text)
    return "\n".join(out) + "\n"


def c_literal(text):
    lines = text.split("\n")
    out = []
    for n, line in enumerate(lines):
        piece = line.replace("\\", "\\\\").replace('"', '\\"')
        if n + 1 < len(lines):
            piece += "\\n"
        elif not piece:
            continue
        out.append(f'    "{piece}"')
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("source")
    p.add_argument("--header", required=True)
    p.add_argument("--symbol", required=True)
    p.add_argument("--man")
    p.add_argument("--version", default="")
    a = p.parse_args()
    try:
        head, sections = parse(a.source)
    except HelpError as e:
        sys.exit(f"gen-help: {e}")
    with open(a.header, "w", encoding="utf-8") as f:
        f.write(
            f"// Made by tools/gen-help.py from src/app/help/{os.path.basename(a.source)}; "
            "edit that file.\n"
            "#pragma once\n\n"
            "namespace quenmar::help {\n\n"
            f"inline constexpr const char {a.symbol}[] =\n{c_literal(help_text(head, sections))};\n\n"
            "}  // namespace quenmar::help\n"
        )
    if a.man:
        with open(a.man, "w", encoding="utf-8") as f:
            f.write(man_page(head, sections, a.version, os.path.basename(a.source)))


if __name__ == "__main__":
    main()
