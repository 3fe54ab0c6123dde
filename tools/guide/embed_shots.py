"""Writes the desktop tests' screenshots into the user guide as data: addresses (see scripts/make-guide.sh)."""
import base64
import re
import subprocess
import sys
from pathlib import Path

IMG = re.compile(r'<img data-shot="([\w-]+)" data-crop="([\w+x-]+)"([^>]*?) src="[^"]*">')
# The pill sits on the black of the virtual display: trimmed to it, with a little of that black
# around it so that its rounded ends show.
BAND = ["-crop", "1280x64+0+718", "+repage", "-trim", "+repage", "-bordercolor", "black", "-border", "6"]


def crop_args(crop):
    if crop == "band":
        return BAND
    if crop == "trim":
        return ["-trim", "+repage"]
    if re.fullmatch(r"\d+x\d+\+\d+\+\d+", crop):
        return ["-crop", crop, "+repage"]
    raise ValueError(f"unknown crop {crop!r}")


def picture(png, crop):
    # -strip and no time chunks: the same screenshot always gives the same bytes.
    cmd = ["convert", str(png), *crop_args(crop), "-strip", "-define", "png:exclude-chunks=date,time", "png:-"]
    return subprocess.run(cmd, check=True, capture_output=True, timeout=60).stdout


def main(guide, shots):
    text = Path(guide).read_text(encoding="utf-8")
    missing = []

    def fill(m):
        name, crop, rest = m.groups()
        png = Path(shots) / f"{name}.png"
        if not png.is_file():
            missing.append(name)
            return m.group(0)
        data = base64.b64encode(picture(png, crop)).decode("ascii")
        return f'<img data-shot="{name}" data-crop="{crop}"{rest} src="data:image/png;base64,{data}">'

    text = IMG.sub(fill, text)
    Path(guide).write_text(text, encoding="utf-8")
    for name in missing:
        print(f"make-guide: no screenshot {name}.png, picture left as it was", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
