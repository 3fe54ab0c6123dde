"""feed_mic.py FIFO CLIP LEAD LIMIT GO: feeds a virtual microphone's FIFO in 20 ms pieces.

Until the file GO exists it writes silence at real-time pace without catching up (so whatever
piles up in the FIFO before anyone records is silence); from then on LEAD seconds of silence,
the clip (raw s16le, 16 kHz, mono), and silence again, paced from that moment, for at most
LIMIT seconds in all.
"""
import os
import sys
import time

fifo, clip_path, lead, limit, go = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
PIECE = 320 * 2  # 20 ms of 16 kHz 16-bit mono
clip = open(clip_path, "rb").read()

deadline = time.monotonic() + 5
while True:
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("no reader on the FIFO")
        time.sleep(0.02)
os.set_blocking(fd, True)

began = time.monotonic()
tick = began
while not os.path.exists(go):
    if time.monotonic() - began > limit:
        sys.exit("never told to go")
    os.write(fd, b"\0" * PIECE)
    tick = max(tick + 0.02, time.monotonic())
    time.sleep(max(0.0, tick - time.monotonic()))

# The silence after the clip is made piece by piece: a feed that runs for hours must not hold
# hours of silence in memory.
stream = b"\0" * (int(lead * 16000) * 2) + clip
total = max(len(stream), int(limit * 16000) * 2)
start = time.monotonic()
for n, at in enumerate(range(0, total, PIECE)):
    piece = stream[at:at + PIECE]
    os.write(fd, piece + b"\0" * (min(PIECE, total - at) - len(piece)))
    delay = start + (n + 1) * 0.02 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
os.close(fd)
