"""Compares a captured recording with the clip that was fed to the virtual microphone.

compare_capture.py SOURCE.raw CAPTURED(.raw|.wav)

Both are 16 kHz mono signed 16-bit. The capture starts at an arbitrary point of the feed, so the
two are aligned first (cross-correlation of short-time envelopes, then sample by sample), and
then compared: not all zero, the spoken part about as long (within two 480-sample blocks), the
loudness close, the shapes alike. Prints the figures; exits 1 on a mismatch.
"""
import array
import math
import sys

BLOCK = 480


def load(path):
    data = open(path, "rb").read()
    if data[:4] == b"RIFF":
        if len(data) < 44 or data[36:40] != b"data":
            sys.exit(f"{path}: not a canonical WAV file")
        size = int.from_bytes(data[40:44], "little")
        if size != len(data) - 44 or int.from_bytes(data[24:28], "little") != 16000:
            sys.exit(f"{path}: WAV header does not match its data")
        data = data[44:]
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def envelope(x, step):
    return [sum(abs(v) for v in x[i:i + step]) / step for i in range(0, len(x) - step + 1, step)]


def active_span(x, threshold):
    loud = [i for i, v in enumerate(x) if abs(v) > threshold]
    return (loud[0], loud[-1] + 1) if loud else (0, 0)


def rms(x):
    return math.sqrt(sum(v * v for v in x) / len(x)) if x else 0.0


def best_offset(src, cap):
    step = 80
    es, ec = envelope(src, step), envelope(cap, step)
    if len(ec) < len(es):
        return None
    best, coarse = -1.0, 0
    for lag in range(len(ec) - len(es) + 1):
        score = sum(a * b for a, b in zip(es, ec[lag:lag + len(es)]))
        if score > best:
            best, coarse = score, lag * step
    # Refine at the sample level on the loudest stretch of the clip.
    start, end = active_span(src, 500)
    window = src[start:min(end, start + 4000)]
    best, fine = -math.inf, coarse
    for off in range(max(0, coarse - 2 * step), min(len(cap) - len(src), coarse + 2 * step) + 1):
        seg = cap[off + start:off + start + len(window)]
        score = sum(a * b for a, b in zip(window, seg))
        if score > best:
            best, fine = score, off
    return fine


def main():
    src, cap = load(sys.argv[1]), load(sys.argv[2])
    print(f"source {len(src)} samples, captured {len(cap)} samples")
    if not cap or all(v == 0 for v in cap):
        sys.exit("FAIL: the capture is empty or all zero")
    src_span, cap_span = active_span(src, 300), active_span(cap, 300)
    src_len, cap_len = src_span[1] - src_span[0], cap_span[1] - cap_span[0]
    print(f"spoken part: source {src_len} samples, captured {cap_len} samples")
    failures = []
    if abs(src_len - cap_len) > 2 * BLOCK:
        failures.append(f"spoken part differs by {cap_len - src_len} samples")
    off = best_offset(src, cap)
    if off is None:
        sys.exit("FAIL: the capture is shorter than the clip")
    seg = cap[off:off + len(src)]
    if len(seg) < len(src) - 2 * BLOCK:
        failures.append(f"only {len(seg)} of {len(src)} clip samples were captured after the offset")
    src_cut = src[:len(seg)]
    r_src, r_cap = rms(src_cut), rms(seg)
    dot = sum(a * b for a, b in zip(src_cut, seg))
    corr = dot / (math.sqrt(sum(a * a for a in src_cut)) * math.sqrt(sum(b * b for b in seg)) or 1)
    same = sum(1 for a, b in zip(src_cut, seg) if a == b) / len(seg)
    print(f"offset {off}, rms source {r_src:.1f} captured {r_cap:.1f}, correlation {corr:.4f}, "
          f"identical samples {same:.1%}")
    if not (0.9 <= r_cap / r_src <= 1.1):
        failures.append(f"RMS ratio {r_cap / r_src:.3f}")
    if corr < 0.95:
        failures.append(f"correlation {corr:.4f}")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


main()
