#!/usr/bin/env python3
"""Reads the status pill off a screenshot of the whole screen and checks it against the pill's
geometry at a scale: its bounds 24·s above the work area's bottom and centred in it, its dot, its
text colours, a result's text clear of the pill's ends and, while listening, the 14 bar columns
and the clock.

    pill.py SHOT.png STATE SCALE LEFT TOP RIGHT BOTTOM

STATE is listening, processing, done or hidden. Prints what it found ("pill 290x44 at 495,732")
and one line per failed check; the status is 0 when every check passed.
The geometry is written out here from the pill's own rules (every product truncated), not taken
from the program, so that the screenshot is checked against an independent reading."""
import subprocess
import sys

BG = (0x1C, 0x1F, 0x24)
TEAL = (0x2D, 0xC2, 0xC4)
RED = (0xFF, 0x4D, 0x4F)
TEXT = (0xF2, 0xF4, 0xF5)
MUTED = (0x9A, 0xA3, 0xAB)


class Shot:
    def __init__(self, path):
        ppm = subprocess.run(["convert", path, "ppm:-"], capture_output=True, timeout=30,
                             check=True).stdout
        # "P6\n<w> <h>\n255\n" then the rows.
        fields, at = [], 0
        while len(fields) < 4:
            while ppm[at:at + 1].isspace():
                at += 1
            end = at
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
        assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit PPM"
        self.width, self.height = int(fields[1]), int(fields[2])
        self.rgb = ppm[at + 1:]

    def at(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            return (-255, -255, -255)
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])


def distance(a, b):
    return sum(abs(p - q) for p, q in zip(a, b))


def like(a, b):
    return distance(a, b) <= 24


def any_like(shot, box, colour, tolerance=60):
    left, top, right, bottom = box
    return any(distance(shot.at(x, y), colour) <= tolerance
               for y in range(top, bottom) for x in range(left, right))


# No letter may come nearer than this to either end of the pill.
END_CLEAR = 8


def is_text(pixel, colour):
    """A pixel of text in `colour` on the pill, anti-aliased edges included."""
    return distance(pixel, BG) > 60 and distance(pixel, colour) < distance(pixel, BG)


def check(shot, state, s, area):
    left_edge, _, right_edge, bottom = area
    px = lambda v: int(v * s)
    h = px(44)
    y = bottom - h - px(24)
    mid = y + h // 2
    faults = []

    def expect(ok, what):
        if not ok:
            faults.append(what)

    # The pill's ends on the row just above its middle: the first and last pixel of its colour.
    row = [x for x in range(left_edge, right_edge) if like(shot.at(x, mid - 1), BG)]
    if state == "hidden":
        expect(len(row) < px(20), f"the pill still shows ({len(row)} pixels of its colour)")
        return faults, None
    if not row:
        return [f"no pill on the row y = {mid - 1}"], None
    first, last = row[0], row[-1]
    width = last - first + 1
    # Anti-aliased ends may lose a pixel or two to the screen's colour on either side.
    x = left_edge + (right_edge - left_edge - width) // 2
    expect(abs(first - x) <= 2, f"left end at {first}, not centred (x = {x})")
    if state == "listening":
        expect(abs(width - px(290)) <= 3, f"width {width}, not {px(290)}")
    else:
        expect(width >= px(180) - 3, f"width {width}, below the minimum {px(180)}")
    # Top and bottom through a column of bare pill just right of the left end.
    column = first + h // 2
    expect(not like(shot.at(column, y - 1), BG), f"the pill reaches above y = {y}")
    expect(like(shot.at(column, y + 1), BG), f"no pill at the top row y = {y + 1}")
    expect(like(shot.at(column, y + h - 1), BG), f"no pill at the bottom row y = {y + h - 1}")
    expect(not like(shot.at(column, y + h), BG), f"the pill reaches below y = {y + h - 1}")
    x = first
    dot = (x + px(20), mid)
    text_box = (x + px(34), mid - px(10), x + px(120), mid + px(10))
    if state == "listening":
        expect(like(shot.at(*dot), RED), f"no red dot at {dot}: {shot.at(*dot)}")
        expect(any_like(shot, text_box, TEXT), "no text in the text colour")
        bar_width = bar_gap = max(2, px(3))
        for i in range(14):
            bx = x + px(192) + i * (bar_width + bar_gap)
            # Every bar is at least 3·s high about the middle, whatever the level.
            cols = [like(shot.at(bx + k, mid), TEAL) for k in range(bar_width)]
            expect(all(cols), f"bar {i} not at x = {bx}..{bx + bar_width - 1}")
            expect(like(shot.at(bx - 1, mid), BG) and like(shot.at(bx + bar_width, mid), BG),
                   f"bar {i} wider than {bar_width}")
        clock = (x + px(142), mid - px(10), x + px(190), mid + px(10))
        expect(any_like(shot, clock, MUTED), "no clock in the muted colour")
    elif state == "processing":
        expect(like(shot.at(*dot), TEAL), f"no teal dot at {dot}: {shot.at(*dot)}")
        expect(any_like(shot, text_box, TEXT), "no text in the text colour")
    elif state == "done":
        expect(like(shot.at(*dot), BG), f"a dot at {dot}: {shot.at(*dot)}")
        centre = x + width // 2
        expect(any_like(shot, (centre - px(40), mid - px(10), centre + px(40), mid + px(10)),
                        TEAL), "no teal text about the middle")
        # The whole text is inside the pill: a text wider than its pill would be cut at both
        # ends, its letters running into them.
        for side, columns in (("left", range(first, first + END_CLEAR)),
                              ("right", range(last - END_CLEAR + 1, last + 1))):
            near = [(cx, cy) for cx in columns for cy in range(mid - px(12), mid + px(12))
                    if is_text(shot.at(cx, cy), TEAL)]
            expect(not near, f"text within {END_CLEAR} px of the pill's {side} end: {near[:3]}")
    else:
        faults.append(f"unknown state {state}")
    return faults, (width, h, first, y)


def main():
    if len(sys.argv) != 8:
        print("usage: pill.py SHOT.png STATE SCALE LEFT TOP RIGHT BOTTOM", file=sys.stderr)
        return 2
    path, state, scale = sys.argv[1], sys.argv[2], float(sys.argv[3])
    area = tuple(int(v) for v in sys.argv[4:8])
    faults, found = check(Shot(path), state, scale, (area[0], area[1], area[2], area[3]))
    if found:
        print("pill %dx%d at %d,%d" % found)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
