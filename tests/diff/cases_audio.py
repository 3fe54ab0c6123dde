"""Generated cases for the recording checks (check_audio, audio_stats), computed in double
precision with Python's math module.

Known exceptions: the program computes the RMS values in single precision and Python in
double, so
- the generator leaves out recordings with a frame RMS within 1e-3 (or 1e-5 of its size) of
  the speech threshold, where the two may count a different number of voiced frames;
- agree() accepts an `rms` one step (0.1) away when the double value lies that close to a
  rounding boundary.
Rounding is Python's round(), which rounds the exact binary value, ties to even.
"""

import math

FRAME_SECONDS = 0.03


def frame_rms(samples, rate):
    length = int(FRAME_SECONDS * rate)
    n = len(samples) // length if length else 0
    return [math.sqrt(sum(x * x for x in samples[f * length:(f + 1) * length]) / length) for f in range(n)]


def speech_threshold(values, base):
    if not values:
        return base
    v = sorted(values)
    h = 0.2 * (len(v) - 1)
    k = math.floor(h)
    floor = v[k] if k == len(v) - 1 else v[k] + (h - k) * (v[k + 1] - v[k])
    return max(base, min(3 * floor, 4 * base))


def voiced_seconds(samples, rate, base):
    values = frame_rms(samples, rate)
    threshold = speech_threshold(values, base)
    return sum(1 for x in values if x >= threshold) * FRAME_SECONDS


def audio_stats(a):
    s, rate, base = a["samples"], a.get("samplerate", 16000), a.get("base_threshold", 200)
    if not s:
        return {"seconds": 0.0, "peak": 0, "rms": 0.0, "voiced": 0.0}
    return {"seconds": round(len(s) / rate, 2), "peak": max(abs(x) for x in s),
            "rms": round(math.sqrt(sum(x * x for x in s) / len(s)), 1),
            "voiced": round(voiced_seconds(s, rate, base), 2)}


def check_audio(a):
    s, rate = a["samples"], a.get("samplerate", 16000)
    if len(s) < int(a.get("min_seconds", 0.5) * rate):
        return "short"
    if s and all(x == 0 for x in s):
        return "blocked"
    if voiced_seconds(s, rate, a.get("silence_threshold", 200)) < a.get("min_speech_seconds", 0.3):
        return "silent"
    return None


FUNCTIONS = {"audio_stats": audio_stats, "check_audio": check_audio}


def near_threshold(samples, rate, base):
    values = frame_rms(samples, rate)
    t = speech_threshold(values, base)
    return any(abs(v - t) <= max(1e-3, 1e-5 * t) for v in values)


def recording(rng):
    r = rng.random()
    if rng.random() < 0.3:
        length = rng.choice([0, 1, 479, 480, 481, 959, 960, 1000, 7999, 8000, 8001, rng.randint(0, 8000)])
    else:
        length = rng.randint(8000, 30000)
    if r < 0.1:
        return [0] * length
    samples = []
    level = rng.choice([3, 30, 150, 400])
    while len(samples) < length:
        run = rng.randint(100, 6000)
        loud = rng.random() < 0.4
        amp = rng.choice([800, 3000, 12000, 32767]) if loud else level
        freq = rng.uniform(0.01, 0.2)
        for i in range(run):
            x = amp * math.sin(freq * i) + rng.gauss(0, level)
            samples.append(max(-32768, min(32767, int(x))))
    samples = samples[:length]
    if samples and rng.random() < 0.05:
        samples[rng.randrange(len(samples))] = -32768
    return samples


def generate(rng, count):
    cases = []
    # Recordings are large on the wire; a few hundred cover the rules.
    while len(cases) < min(150, max(20, count // 20)):
        samples = recording(rng)
        base = rng.choice([200, 200, 50, 500, 150.5])
        if near_threshold(samples, 16000, base):
            continue
        if rng.random() < 0.5:
            cases.append(("audio_stats", {"samples": samples, "base_threshold": base}))
        else:
            cases.append(("check_audio", {"samples": samples, "silence_threshold": base,
                                          "min_seconds": rng.choice([0.5, 0.5, 0.25, 1.0]),
                                          "min_speech_seconds": rng.choice([0.3, 0.3, 0.09, 0.6])}))
    return cases


def agree(name, args, ours, reference):
    if name != "audio_stats" or ours == reference:
        return ours == reference
    if {k: v for k, v in ours.items() if k != "rms"} != {k: v for k, v in reference.items() if k != "rms"}:
        return False
    s = args["samples"]
    exact = math.sqrt(sum(x * x for x in s) / len(s))
    boundary = math.floor(exact * 10) / 10 + 0.05
    near = abs(exact - boundary) <= max(1e-3, 1e-5 * exact)
    return near and abs(ours["rms"] - reference["rms"]) <= 0.1 + 1e-9
