"""The guards and the history escaping computed with Python's own string, unicodedata, re and
difflib, as an independent reference for kalvoora-eval."""

import difflib
import re
import unicodedata

FILLER_WORDS = {"ah", "er", "uh", "um", "hmm", "uhm", "à", "ơ", "ư", "ờ", "ừ", "ờm", "ừa", "ừm", "hừm"}
FILLER_PHRASES = ("kiểu như là", "thì là", "kiểu là")
CLEANUP_STRIP = ".,!?\u2026;:\"'()"
LANGUAGE_STRIP = CLEANUP_STRIP + "\u00ab\u00bb\u00bf\u00a1"
FOREIGN_SCRIPT = re.compile(
    "[\u0400-\u04ff\u0590-\u05ff\u0600-\u06ff\u0900-\u097f\u0e00-\u0e7f\u0e80-\u0eff"
    "\u1000-\u109f\u1780-\u17ff\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af"
    "\uf900-\ufaff\uff66-\uff9f]")
VI_LETTERS = set("ăâđêôơưàáảãạằắẳẵặầấẩẫậèéẻẽẹềếểễệìíỉĩịòóỏõọồốổỗộờớởỡợùúủũụừứửữựỳýỷỹỵ")
ROMANCE_WORDS = set(
    "non il lo gli che di della delle degli per sono nemmeno voglio questo questa anche ma "
    "perché perche molto grazie ciao cosa sei hai ho abbiamo niente mai ancora sempre adesso "
    "el los las que por para pero muy está esta yo tengo quiero nada gracias hola también "
    "tambien ahora cuando donde le les des du je tu nous vous est pas avec mais très tres "
    "merci oui une dans sur pour c'est ça não nao você voce obrigado obrigada uma isso muito "
    "também la una uno en con del".split())
assert len(ROMANCE_WORDS) == 91, len(ROMANCE_WORDS)
assert len(VI_LETTERS) == 67


def needs_cleanup(text, max_words=6):
    words = text.lower().strip().split()
    bare = [w.strip(CLEANUP_STRIP) for w in words]
    if len(words) > max_words:
        return True
    if any(w in FILLER_WORDS for w in bare):
        return True
    joined = " ".join(bare)
    if any(p in joined for p in FILLER_PHRASES):
        return True
    return any(a and a == b for a, b in zip(bare, bare[1:]))


def cleaned_looks_wrong(raw, cleaned):
    return not cleaned.strip() or len(cleaned) > 1.5 * len(raw) + 40


def normalize(text):
    text = unicodedata.normalize("NFD", (text or "").lower()).replace("đ", "d")
    text = "".join(c for c in text if unicodedata.category(c) != "Mn")
    text = re.sub(r"[^\w\s]", " ", text)
    return " ".join(text.split())


def prompt_pieces(prompts):
    pieces = []
    for entry in prompts:
        if not entry:
            continue
        pieces.append(entry)
        pieces.extend(s for s in re.split(r"[\n.;:]+", entry) if len(s.split()) >= 3)
    return pieces


def similarity_ratio(a, b):
    return difflib.SequenceMatcher(None, a, b).ratio()


def is_prompt_echo(output, prompts, similarity=0.6):
    out = normalize(output)
    if not out:
        return False
    words = out.split(" ")
    n = len(words)
    for piece in prompt_pieces(prompts):
        p = normalize(piece)
        if not p:
            continue
        if out == p:
            return True
        if n >= 4 and out in p:
            return True
        if n >= 3 and similarity_ratio(out, p) > similarity:
            return True
        if n >= 4:
            p_words = set(p.split(" "))
            if sum(w in p_words for w in words) / n >= 0.8 and len(p_words) <= 3 * n:
                return True
    return False


def foreign_text(text, language):
    if not text or not language:
        return False
    if FOREIGN_SCRIPT.search(text):
        return True
    if language != "vi":
        return False
    words = [w.strip(LANGUAGE_STRIP) for w in text.lower().split()]
    words = [w for w in words if w and any(c.isalpha() for c in w)]
    if len(words) < 2:
        return False
    n = len(words)
    vi = sum(1 for w in words if any(c in VI_LETTERS for c in w))
    romance = sum(1 for w in words if w in ROMANCE_WORDS)
    return vi / n < 0.3 and romance / n >= 0.3 and romance >= 2


def history_escape(text):
    return text.replace("\\", "\\\\").replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\\n")


def history_unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append("\n" if nxt == "n" else nxt)
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


FUNCTIONS = {
    "needs_cleanup": lambda a: needs_cleanup(a["text"], a.get("max_words", 6)),
    "cleaned_looks_wrong": lambda a: cleaned_looks_wrong(a["raw"], a["cleaned"]),
    "normalize": lambda a: normalize(a["text"]),
    "prompt_pieces": lambda a: prompt_pieces(a["prompts"]),
    "similarity_ratio": lambda a: similarity_ratio(a["a"], a["b"]),
    "is_prompt_echo": lambda a: is_prompt_echo(a["output"], a["prompts"], a.get("similarity", 0.6)),
    "foreign_text": lambda a: foreign_text(a["text"], a.get("language")),
    "history_escape": lambda a: history_escape(a["text"]),
    "history_unescape": lambda a: history_unescape(a["text"]),
}
