#!/usr/bin/env python3
"""Writes the package's manual pages, gzipped as Debian keeps them:

  manpages.py gateway SOURCE_DIR OUT.8.gz   cgirelay(8): the settings and
      exit-status tables taken from docs/settings.md, so the page says what
      the manual says
  manpages.py bridge SOURCE_DIR OUT.1.gz    cgirelay-wsgi(1): the options
      taken from the bridge's own --help

Text is converted from the manual's Markdown: `code` becomes bold, links
keep their text, tables become tagged paragraphs.
"""

import gzip
import os
import re
import subprocess
import sys

DATE = "2026"


def esc(text):
    """Roff text: backslashes and hyphens escaped, no control character at
    the start of a line."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # Characters beyond ASCII by their code point, for any roff reader.
    return "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in text)


def inline(md):
    """One line of Markdown as roff: `code` bold, [text](link) as text."""
    md = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", md)
    parts = re.split(r"`([^`]*)`", md)
    out = []
    for i, part in enumerate(parts):
        out.append("\\fB%s\\fR" % esc(part) if i % 2 else esc(part))
    return "".join(out)


def para(text):
    """Lines of roff text; a line that would start with . or ' is guarded."""
    lines = []
    for line in text.split("\n"):
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def table(md_text, first_header):
    """Rows (lists of cells) of the first Markdown table whose header row
    starts with first_header."""
    rows, inside = [], False
    for line in md_text.splitlines():
        if line.startswith("| " + first_header + " |"):
            inside = True
            continue
        if inside:
            if not line.startswith("|"):
                break
            if set(line) <= set("|-: "):
                continue
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            rows.append(cells)
    if not rows:
        raise SystemExit("manpages.py: no table starting with %r in docs/settings.md" % first_header)
    return rows


def gateway(source):
    with open(os.path.join(source, "docs", "settings.md"), encoding="utf-8") as f:
        md = f.read()
    settings = table(md, "Key")
    statuses = table(md, "Exit status")
    out = [
        '.TH CGIRELAY 8 "%s" "cgirelay" "System Manager\'s Manual"' % DATE,
        ".SH NAME",
        "cgirelay, cgirelay\\-legacy \\- CGI gateway to a long\\-running script server",
        ".SH SYNOPSIS",
        "Run by a web server as a CGI program, e.g. installed as",
        ".BR /usr/lib/cgi\\-bin/relay .",
        ".SH DESCRIPTION",
        "\n".join([
            "The gateway parses one HTTP request (query string, URL\\-encoded or multipart",
            "form with file uploads, cookies, a text/xml body), sends it as one XML",
            "property\\-list document in a length\\-prefixed frame over TCP to a script",
            "server, and relays the reply as the CGI response.",
            ".PP",
            "The package keeps the programs in",
            ".BR /usr/lib/cgirelay/ ;",
            "a site copies or links the program into its CGI folder under the name the",
            "URL uses. Its",
            ".I work directory",
            "is the program path with",
            ".B temp/",
            "appended: it holds",
            ".BR config.plist ,",
            "the debug log",
            ".BR debug ,",
            "and, during a request, the request document and the uploaded files. Keep it",
            "out of the document root and refuse it in the web server (the examples in",
            ".B /usr/share/doc/cgirelay/examples/",
            "do).",
        ]),
        ".SH SETTINGS",
        "The property list",
        ".B config.plist",
        "in the work directory; a top\\-level dictionary. An absent key takes the",
        "value shown.",
    ]
    for key, typ, absent, _reader, when, effect in settings:
        out += [".TP", inline(key), "%s; absent: %s; read: %s." % (inline(typ), inline(absent), inline(when)),
                ".br", para(inline(effect))]
    out += [
        ".SH EXIT STATUS",
        "On a failure nothing is written to standard output and the web server",
        "answers with an error of its own; the cause is in the debug log (setting",
        ".BR debug ).",
        "The exit status is the low 8 bits of the result code.",
    ]
    for status, cause, log in statuses:
        out += [".TP", inline(status), para(inline(cause)) + ".", ".br", "Debug log: " + para(inline(log))]
    out += [
        ".SH FILES",
        ".TP", "\\fIprogram\\fBtemp/config.plist\\fR", "the settings",
        ".TP", "\\fIprogram\\fBtemp/debug\\fR", "the debug log",
        ".TP", "/usr/lib/cgirelay/libcgirelay_dnssd.so",
        "the DNS\\-SD module, loaded only for the setting \\fBservice\\fR",
        ".SH SEE ALSO",
        ".BR cgirelay\\-wsgi (1);",
        "the manual in",
        ".BR /usr/share/doc/cgirelay/ .",
    ]
    return "\n".join(out) + "\n"


def bridge(source):
    env = dict(os.environ, PYTHONPATH=os.path.join(source, "python"), COLUMNS="1000",
               PYTHONDONTWRITEBYTECODE="1")
    text = subprocess.run([sys.executable, "-m", "cgirelay.wsgi", "--help"], env=env, check=True,
                          capture_output=True, text=True).stdout
    usage = re.search(r"^usage: (.*)$", text, re.M).group(1)
    options = []  # (names, help)
    section = None
    for line in text.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            section = line[:-1]
            continue
        if section not in ("positional arguments", "options") or not line.strip():
            continue
        m = re.match(r"^  (\S.*?)(?:\s{2,}(.*))?$", line)
        if m and not line.startswith("    "):
            options.append([m.group(1), m.group(2) or ""])
        elif options:
            options[-1][1] = (options[-1][1] + " " + line.strip()).strip()
    out = [
        '.TH CGIRELAY\\-WSGI 1 "%s" "cgirelay" "User Commands"' % DATE,
        ".SH NAME",
        "cgirelay.wsgi \\- run a WSGI application behind the cgirelay gateway",
        ".SH SYNOPSIS",
        ".B " + esc(usage.split(" ", 1)[0]) + " " + esc(usage.split(" ", 1)[1]),
        ".SH DESCRIPTION",
        "\n".join([
            "The bridge is the script server of a WSGI application (Flask, Django,",
            "Bottle...). It listens for the gateway's requests, rebuilds each as a WSGI",
            "environ, calls the application and sends its response back as the reply.",
            "Run it as the application's own account with the interpreter that has the",
            "application's packages. Give the gateway the same folder as its",
            "\\fBreply folder\\fR setting as the bridge's \\fB\\-\\-reply\\-dir\\fR.",
        ]),
        ".SH OPTIONS",
    ]
    for names, help_text in options:
        out += [".TP", "\\fB%s\\fR" % esc(names), para(esc(help_text))]
    out += [
        ".SH SERVICE",
        "\n".join([
            "The package's systemd template unit \\fBcgirelay\\-wsgi@\\fINAME\\fB.service\\fR",
            "runs the bridge as user \\fINAME\\fR with the settings of",
            "\\fB/etc/cgirelay/\\fINAME\\fB.env\\fR (the application, its folder, interpreter,",
            "PYTHONPATH, where to listen, the reply folder); an example is",
            "\\fB/usr/share/doc/cgirelay/examples/app.env\\fR.",
            "The unit runs the bridge with \\fB\\-\\-workers\\fR, so \\fBsystemctl reload\\fR",
            "(SIGHUP) starts workers with the application imported afresh while the old",
            "ones answer what they hold; SIGTERM (\\fBsystemctl stop\\fR) lets no new",
            "connection in, answers the requests in hand and exits.",
        ]),
        ".SH SEE ALSO",
        ".BR cgirelay (8);",
        "the walk\\-through",
        ".BR /usr/share/doc/cgirelay/wsgi\\-recipe.md .",
    ]
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("gateway", "bridge"):
        raise SystemExit("usage: manpages.py gateway|bridge SOURCE_DIR OUT.gz")
    page = (gateway if sys.argv[1] == "gateway" else bridge)(sys.argv[2])
    tmp = sys.argv[3] + ".tmp"
    # mtime 0 and no file name: the same page gives the same bytes.
    with open(tmp, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0,
                                               compresslevel=9) as f:
        f.write(page.encode("utf-8"))
    os.replace(tmp, sys.argv[3])


if __name__ == "__main__":
    main()
