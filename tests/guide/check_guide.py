"""Checks the user guide: well-formed HTML5 in one file with no outside resources, internal links
that lead somewhere, pictures that are real PNG data, and program texts that match the program.

A text the guide marks as the program's own (class "ui": a menu item, a button, a window's text)
must stand, letter for letter, in the program's sources: a renamed menu item then fails here
instead of leaving users looking for a label that no longer exists.
"""
import base64
import html
import re
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
# Elements that load something from outside the file.
OUTSIDE = {"script", "link", "iframe", "object", "embed", "audio", "video", "source", "base"}
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class Guide(HTMLParser):
    def __init__(self, sections):
        super().__init__(convert_charrefs=True)
        self.sections = sections  # (first line, id) of every h2, in order
        self.current_section = None
        self.stack, self.errors, self.ids, self.hrefs, self.imgs = [], [], [], [], []
        self.ui_texts, self.message_cells, self.style = [], [], ""
        self.doctype = self.lang = self.charset = self.viewport = None
        self._capture = None  # (kind, depth, parts)
        self._cell = 0

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        line = self.getpos()[0]
        self.current_section = next((s for l, s in reversed(self.sections) if l <= line), None)
        if tag in OUTSIDE:
            self.errors.append(f"line {line}: <{tag}> brings in an outside resource")
        if "id" in a:
            self.ids.append(a["id"])
        if tag == "a" and "href" in a:
            self.hrefs.append((line, a["href"]))
        if tag == "img":
            self.imgs.append((line, a))
        if tag == "html":
            self.lang = a.get("lang")
        if tag == "meta" and "charset" in a:
            self.charset = a["charset"].lower()
        if tag == "meta" and a.get("name") == "viewport":
            self.viewport = a.get("content")
        if any(k.startswith("on") for k in a):
            self.errors.append(f"line {line}: <{tag}> carries an event handler")
        if tag == "tr":
            self._cell = 0
        if tag == "td":
            self._cell += 1
        if tag not in VOID:
            self.stack.append((tag, line))
            if self._capture is None and "ui" in a.get("class", "").split():
                self._capture = ("ui", len(self.stack), [])
            elif self._capture is None and tag == "td" and self._cell == 1 and self._in_messages():
                self._capture = ("message", len(self.stack), [])

    def _in_messages(self):
        return any(t == "table" for t, _ in self.stack) and self.current_section == "thong-bao"

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        line = self.getpos()[0]
        if tag in VOID:
            self.errors.append(f"line {line}: end tag for the void element <{tag}>")
            return
        if not self.stack or self.stack[-1][0] != tag:
            opened = self.stack[-1] if self.stack else ("nothing", 0)
            self.errors.append(f"line {line}: </{tag}> closes <{opened[0]}> of line {opened[1]}")
            return
        if self._capture and self._capture[1] == len(self.stack):
            kind, _, parts = self._capture
            text = " ".join("".join(parts).split())
            (self.ui_texts if kind == "ui" else self.message_cells).append((line, text))
            self._capture = None
        self.stack.pop()

    def handle_data(self, data):
        if self.stack and self.stack[-1][0] == "style":
            self.style += data
        if self._capture:
            self._capture[2].append(data)


def parse(text):
    sections = [(text.count("\n", 0, m.start()) + 1, m.group(1))
                for m in re.finditer(r'<h2 id="([\w-]+)"', text)]
    g = Guide(sections)
    g.feed(text)
    g.close()
    return g


def program_texts(src):
    found = []
    for p in sorted((src / "kalvoora").glob("*.*")):
        if p.suffix in (".cpp", ".h"):
            found.append(p.read_text(encoding="utf-8"))
    return "\n".join(found)


def pixels(png):
    """Width, height and RGBA bytes of a PNG, as ImageMagick reads it."""
    run = lambda *a: subprocess.run(["convert", "png:-", *a], input=png, check=True,
                                    capture_output=True, timeout=60).stdout
    return run("-format", "%wx%h", "info:").decode(), run("-depth", "8", "rgba:-")


def picture_problems(imgs, src):
    """Every picture is its screenshot in docs/screenshots cut as scripts/make-guide.sh cuts it
    (a guide left behind by a new screenshot fails here), and a fixed cut holds all that the
    screenshot shows beyond its own corner (a menu grown by a row is not cut off at the bottom)."""
    sys.path.insert(0, str(src / "tools" / "guide"))
    import embed_shots
    errs = []
    prefix = "data:image/png;base64,"
    for line, a in imgs:
        name, crop, src_attr = a.get("data-shot"), a.get("data-crop"), a.get("src", "")
        shot = src / "docs" / "screenshots" / f"{name}.png"
        if not name or not crop or not src_attr.startswith(prefix):
            errs.append(f"line {line}: picture {name} names no screenshot and cut")
            continue
        if not shot.is_file():
            errs.append(f"line {line}: no screenshot {shot.name} for picture {name}")
            continue
        if pixels(base64.b64decode(src_attr[len(prefix):])) != pixels(embed_shots.picture(shot, crop)):
            errs.append(f"line {line}: picture {name} is not {shot.name} as it is now (run scripts/make-guide.sh)")
        m = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", crop)
        if m:
            w, h, x, y = map(int, m.groups())
            # What the screenshot shows from the cut's corner on, trimmed to its content.
            right, below = subprocess.run(
                ["convert", str(shot), "-crop", f"+{x}+{y}", "+repage", "-trim",
                 "-format", "%[fx:page.x+w] %[fx:page.y+h]", "info:"],
                check=True, capture_output=True, text=True, timeout=60).stdout.split()
            if int(right) > w or int(below) > h:
                errs.append(f"line {line}: the cut {crop} of picture {name} leaves out part of it: "
                            f"it reaches {right}x{below}")
    return errs


def check(guide_path, src):
    text = Path(guide_path).read_text(encoding="utf-8")
    g = parse(text)
    errs = list(g.errors)
    if not g.doctype or g.doctype.lower() != "doctype html":
        errs.append("the guide does not start with <!DOCTYPE html>")
    if g.lang != "vi":
        errs.append(f"<html lang> is {g.lang!r}, not 'vi'")
    if g.charset != "utf-8":
        errs.append("no <meta charset=\"utf-8\">")
    if not g.viewport or "width=device-width" not in g.viewport or "user-scalable=no" in g.viewport:
        errs.append("the viewport must follow the device width and allow zooming")
    for tag, line in g.stack:
        errs.append(f"<{tag}> of line {line} is never closed")

    dup = sorted({i for i in g.ids if g.ids.count(i) > 1})
    if dup:
        errs.append(f"ids used twice: {dup}")
    for line, href in g.hrefs:
        if href.startswith("#") and href[1:] not in g.ids:
            errs.append(f"line {line}: link {href} leads nowhere")
        elif not href.startswith(("#", "https://")):
            errs.append(f"line {line}: link {href!r} is neither a section nor an https page")

    for line, a in g.imgs:
        src_attr = a.get("src", "")
        prefix = "data:image/png;base64,"
        if not src_attr.startswith(prefix):
            errs.append(f"line {line}: picture {a.get('data-shot')} is not held in the guide itself")
            continue
        data = base64.b64decode(src_attr[len(prefix):], validate=True)
        if not data.startswith(PNG_MAGIC) or len(data) < 100:
            errs.append(f"line {line}: picture {a.get('data-shot')} is not a PNG (run scripts/make-guide.sh)")
        if not a.get("alt"):
            errs.append(f"line {line}: picture {a.get('data-shot')} has no alt text")

    errs += picture_problems(g.imgs, src)

    style = re.sub(r"/\*.*?\*/", "", g.style, flags=re.S)
    if "@import" in style or re.search(r"url\(\s*['\"]?(?!data:)", style):
        errs.append("the style sheet brings in an outside resource")
    for m in re.finditer(r"font-size\s*:\s*([^;}]+)", style):
        if "px" in m.group(1) or "pt" in m.group(1):
            errs.append(f"font-size {m.group(1).strip()} does not follow the reader's zoom and text size")

    program = program_texts(src)
    for line, t in g.ui_texts + g.message_cells:
        if t and t not in program:
            errs.append(f"line {line}: the program has no text {t!r}")
    if len(g.ui_texts) < 20 or len(g.message_cells) < 7:
        errs.append(f"only {len(g.ui_texts)} program texts and {len(g.message_cells)} messages were found")
    return errs, g


def main():
    guide, src = sys.argv[1], Path(sys.argv[2])
    errs, g = check(guide, src)
    for e in errs:
        print("guide:", e)
    print(f"guide: {len(g.ui_texts)} program texts, {len(g.message_cells)} messages, "
          f"{len(g.imgs)} pictures, {len(g.hrefs)} links checked; {len(errs)} problems")
    return 1 if errs else 0


if __name__ == "__main__":
    sys.exit(main())
