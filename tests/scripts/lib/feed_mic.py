"""feed_mic.py FIFO CLIP LEAD TOTAL: LEAD seconds of silence, the clip (raw s16le 16 kHz mono),
then silence until TOTAL seconds, written to FIFO in 20 ms pieces at real-time pace."""
import os, sys, time
fifo, clip_path, lead, total = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
piece = 320 * 2  # 20 ms of 16 kHz 16-bit mono
clip = open(clip_path, "rb").read()
stream = b"\0" * (int(lead * 16000) * 2) + clip
stream += b"\0" * max(0, int(total * 16000) * 2 - len(stream))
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
start = time.monotonic()
for n, at in enumerate(range(0, len(stream), piece)):
    os.write(fd, stream[at:at + piece])
    delay = start + (n + 1) * 0.02 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
os.close(fd)
