"""Generated cases for the transcript guards and the history escaping.

Known exceptions, which the generator leaves out because either answer is acceptable:
- characters that Python's Unicode database (unicodedata.unidata_version) does not assign:
  utf8proc may follow a later Unicode version in which they have properties;
- U+0130 (İ), whose lower case is two characters in Python's str.lower() and one in the
  simple mapping, and U+03A3 (Σ), which str.lower() maps by context (final sigma);
- U+001C..U+001F, which str.isspace() counts as white space and the Unicode White_Space
  property does not.
"""

import json
import os
import unicodedata

import reference

FUNCTIONS = reference.FUNCTIONS
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "data", "sent_prompts.json"), encoding="utf-8") as f:
    PROMPTS = json.load(f)["prompts"]

EXCLUDED = {0x130, 0x3A3} | set(range(0x1C, 0x20))

VI_WORDS = ("tôi muốn đi chợ hôm nay trời đẹp được không người việt nói chép lời văn bản thì là "
            "làm kiểu như ờ ừm à ơ ư ừ ờm ừa hừm đây đoạn âm thanh cần nghe khách sạn cà phê "
            "Đà Nẵng Hà Nội TIẾNG VIỆT dấu câu quá Ừ Ờ").split()
PLAIN_WORDS = "toi muon di cho hom nay troi dep duoc khong nguoi viet noi chep loi van ban".split()
OTHER_WORDS = ("booking Facebook Zalo email the is ok uh um er ah hmm uhm "
               "non lo so grazie mille amici c'est la vie não está você obrigado très bien "
               "hola gracias también também perché que por para pero je tu nous est pas").split()
FOREIGN = ("Привет 你好 こんにちは 안녕 สวัสดี مرحبا שלום नमस्ते ສະບາຍດີ မင်္ဂလာ សួស្តី ｱｲｳ ･ "
           "Ελλάδα ǅemal Straße ﬁ ½ ² ٣ 〇 Ⅻ").split()
PUNCT = list(".,!?…;:\"'()«»¿¡—–-_/\\@#%&*[]{}~`^+=<>|$·•“”‘’") + ["...", "?!", "\"'"]
SPACES = [" ", " ", " ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u3000", "\u2028", "\u2009", "\u200b", "\x0b", "\x85"]


def random_char(rng):
    while True:
        r = rng.random()
        if r < 0.7:
            c = rng.randrange(0x20, 0x3000)
        elif r < 0.95:
            c = rng.randrange(0x3000, 0x10000)
        else:
            c = rng.randrange(0x10000, 0x30000)
        if 0xD800 <= c < 0xE000 or c in EXCLUDED:
            continue
        ch = chr(c)
        if unicodedata.category(ch) == "Cn":
            continue
        return ch


def token(rng):
    r = rng.random()
    if r < 0.35:
        return rng.choice(VI_WORDS)
    if r < 0.5:
        return rng.choice(PLAIN_WORDS)
    if r < 0.65:
        return rng.choice(OTHER_WORDS)
    if r < 0.72:
        return rng.choice(FOREIGN)
    if r < 0.85:
        return rng.choice(PUNCT) + rng.choice(VI_WORDS + OTHER_WORDS) + rng.choice(PUNCT + [""] * 4)
    if r < 0.92:
        return rng.choice(PUNCT)
    return "".join(random_char(rng) for _ in range(rng.randint(1, 4)))


def text(rng, words):
    parts = []
    for i in range(words):
        if i:
            parts.append(rng.choice(SPACES))
        parts.append(token(rng))
    if rng.random() < 0.2:
        parts.insert(0, rng.choice(SPACES))
    if rng.random() < 0.2:
        parts.append(rng.choice(SPACES))
    return "".join(parts)


def strip_marks(s):
    return "".join(c for c in unicodedata.normalize("NFD", s) if unicodedata.category(c) != "Mn")


def mutate(rng, s):
    """An output that a recognizer might make of a prompt line."""
    words = s.split()
    if not words:
        return s
    r = rng.random()
    if r < 0.25:
        start = rng.randrange(len(words))
        words = words[start:start + rng.randint(1, 7)]
    elif r < 0.4:
        for _ in range(rng.randint(1, 3)):
            words[rng.randrange(len(words))] = rng.choice(VI_WORDS)
    elif r < 0.5:
        rng.shuffle(words)
    elif r < 0.6:
        i = rng.randrange(len(s))
        return s[i:i + rng.randint(5, 60)]  # may start or end inside a word
    out = " ".join(words)
    if rng.random() < 0.4:
        out = strip_marks(out)
    if rng.random() < 0.3:
        out = out.upper() if rng.random() < 0.5 else out.lower()
    return out


def prompt_line(rng):
    prompt = rng.choice([p for p in PROMPTS if p])
    pieces = reference.prompt_pieces([prompt])
    return rng.choice(pieces)


def ratio_pair(rng):
    r = rng.random()
    if r < 0.3:
        alphabet = rng.choice(["ab", "ab ", "abc", "xyz ", "aă â"])
        a = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
        b = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
    elif r < 0.5:
        # Around the popular-character limits: b of 195..260 characters.
        alphabet = rng.choice(["abcdefgh ", "ab c", "tôi đi chợ "])
        b = "".join(rng.choice(alphabet) for _ in range(rng.randint(195, 260)))
        a = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 80)))
    elif r < 0.75:
        line = reference.normalize(prompt_line(rng))
        a, b = reference.normalize(mutate(rng, line)), line
    elif r < 0.85:
        b = reference.normalize(rng.choice([p for p in PROMPTS if p]))
        a = reference.normalize(mutate(rng, b))
    else:
        a, b = text(rng, rng.randint(0, 30)), text(rng, rng.randint(0, 60))
    if rng.random() < 0.5:
        a, b = b, a
    return {"a": a, "b": b}


def echo_case(rng):
    prompts = list(PROMPTS) if rng.random() < 0.7 else [text(rng, rng.randint(0, 25)), ""]
    if rng.random() < 0.2:
        prompts.append(text(rng, rng.randint(3, 30)).replace(" ", rng.choice([". ", "\n", ";", " "]), 2))
    r = rng.random()
    if r < 0.6:
        output = mutate(rng, prompt_line(rng))
    elif r < 0.7:
        output = prompt_line(rng)
    else:
        output = text(rng, rng.randint(0, 12))
    args = {"output": output, "prompts": prompts}
    if rng.random() < 0.3:
        args["similarity"] = round(rng.uniform(0.3, 0.95), 3)
    return args


def foreign_case(rng):
    words = rng.randint(0, 8)
    r = rng.random()
    if r < 0.4:
        pool = OTHER_WORDS + PUNCT + ["123", "«non»", "¿que?", "¡hola!"]
        s = " ".join(rng.choice(pool) for _ in range(words))
    elif r < 0.7:
        pool = OTHER_WORDS + VI_WORDS
        s = " ".join(rng.choice(pool) for _ in range(words))
    else:
        s = text(rng, words)
    return {"text": s, "language": rng.choice(["vi", "vi", "en", None, ""])}


def cleanup_case(rng):
    pool = VI_WORDS + OTHER_WORDS + ["thì là", "kiểu như là", "tôi tôi", "tôi, tôi"]
    if rng.random() < 0.6:
        s = rng.choice(SPACES).join(rng.choice(pool) for _ in range(rng.randint(0, 9)))
    else:
        s = text(rng, rng.randint(0, 9))
    return {"text": s, "max_words": rng.choice([6, 6, 6, rng.randint(-1, 9)])}


def looks_wrong_case(rng):
    raw = "".join(rng.choice("aố ệ\u3000x") for _ in range(rng.randint(0, 120)))
    limit = int(1.5 * len(raw) + 40)
    n = max(0, limit + rng.randint(-2, 2))
    if rng.random() < 0.15:
        cleaned = "".join(rng.choice(SPACES) for _ in range(rng.randint(0, 4)))
    else:
        cleaned = "".join(rng.choice("bự \n") for _ in range(n))
    return {"raw": raw, "cleaned": cleaned}


def pieces_case(rng):
    prompts = []
    for _ in range(rng.randint(0, 4)):
        parts = [text(rng, rng.randint(0, 5)) for _ in range(rng.randint(1, 5))]
        prompts.append("".join(p + rng.choice(["\n", ".", ";", ":", "..", ".\n", "", " "]) for p in parts))
    return {"prompts": prompts}


def escape_case(rng):
    return {"text": "".join(rng.choice(["\\", "n", "\r", "\n", "\r\n", "a", "ố", " | ", "\\n"])
                            for _ in range(rng.randint(0, 20)))}


def generate(rng, count):
    # Shares of the cases; the echo checks are the slowest on the Python side.
    plan = [("similarity_ratio", ratio_pair, 0.2), ("normalize", lambda r: {"text": text(r, r.randint(0, 20))}, 0.15),
            ("is_prompt_echo", echo_case, 0.12), ("foreign_text", foreign_case, 0.15),
            ("needs_cleanup", cleanup_case, 0.14), ("cleaned_looks_wrong", looks_wrong_case, 0.06),
            ("prompt_pieces", pieces_case, 0.06), ("history_escape", escape_case, 0.06),
            ("history_unescape", escape_case, 0.06)]
    cases = []
    for name, make, share in plan:
        cases.extend((name, make(rng)) for _ in range(max(1, int(count * share))))
    # Two 1,000-character texts, as in the benchmark.
    long_a = reference.normalize(" ".join(p for p in PROMPTS if p))[:1000]
    cases.append(("similarity_ratio", {"a": long_a, "b": reference.normalize(mutate(rng, long_a))[:1000]}))
    return cases
