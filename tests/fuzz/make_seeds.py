#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are the inputs that once broke a unit, and a few ordinary ones. Nested JSON is made
here rather than kept by hand; DEPTH levels are enough to cross the parser's limit of 64 while
keeping the files small (the unit tests hold the full-size cases). Run it again after adding a
seed; it rewrites only its own files (seed-*), never what libFuzzer added.
"""
import json
import os
import sys

DEPTH = int(sys.argv[1]) if len(sys.argv) > 1 else 500
HERE = os.path.dirname(os.path.abspath(__file__))


def nested(depth):
    return "[" * depth + "]" * depth


def status(code):
    """The first byte of an answer seed chooses its status from the target's list."""
    statuses = [200, 201, 204, 301, 302, 400, 401, 403, 404, 408,
                409, 413, 422, 429, 500, 502, 503, 504, 520, 599]
    return bytes([statuses.index(code)])


def fit(available, width, text):
    """A fit_text seed: the room, one width for every code point, the text."""
    return bytes([available // 4 + 16]) + bytes([width]) * 8 + text.encode()


def redaction(pool, secrets, *text):
    """A redaction seed: secrets as (start, length) in the pool of 48 bytes, and the text, whose
    (start, length) pieces quote the pool."""
    pool = pool.ljust(48, "_").encode()
    out = bytes([len(secrets) - 1]) + pool
    for start, length in secrets:
        out += bytes([start, length - 8])
    for part in text:
        out += part.encode() if isinstance(part, str) else b"\x01" + bytes(part)
    return out


KEY = "AIzaSyD-made-up-key-0123456789abcdefghi"  # 39 characters

SEEDS = {
    "config": {
        "nested": '{"x": ' + nested(DEPTH) + "}",
        "not-an-object-list": "[1]",
        "not-an-object-text": '"my settings"',
        "broken": '{"mode": "nguyen_van",,}',
        "kinds": json.dumps({"stream_enabled": 1, "history_max": 150.0, "mode": "fast",
                             "zz_extra": {"a": [1, 2.5, "\u00e0"]}, "stream_language": "vi"}),
        "bom": "\ufeff" + json.dumps({"hotkey": "ctrl+alt+f9", "language": "en"}),
    },
    "env": {
        "forms": 'OPENAI_API_KEY="sk-1"\n# comment\nexport GEMINI_API_KEY=AIza-2 # note\n'
                 "BAD LINE\nQ='x\\ny'\r\n",
        "unbalanced": 'OPENAI_API_KEY="sk-open\n=\n',
        # Found by the fuzzer: a comment after the export word was read as an entry "#…".
        "export-comment": 'export  #OPENAI_API_KEY="s" \nexport GEMINI_API_KEY=AIza\n',
    },
    "history": {
        "feff-first": b"\x04\n\xef\xbb\xbf",
        "hand-edited": b"\x20\xef\xbb\xbft1 | L | first\n\n  \t\r\nt2 | L | second\rwritten\n"
                       b"line with a \\\\ and \\n\r\n",
        "not-utf8": b"\x05\xc3\x28 | L | x\r\n\xff\xfe\r\n",
    },
    "hotkey": {
        "default": "ctrl+shift+space",
        "f-key": "alt+f12",
        "odd": "Ctrl + Shift + ;",
        "bad": "ctrl+ctrl",
        # Found by the fuzzer: the reason quoted the text's bytes that are not UTF-8.
        "invalid-utf8": b"Ctrl + Shif\x92 + ;",
    },
    "openai": {
        "ok": status(200) + b'{"text": " xin ch\xc3\xa0o "}',
        "quota": status(429) + json.dumps({"error": {"message": "quota", "type": "insufficient_quota",
                                                      "code": "insufficient_quota"}}).encode(),
        "nested-429": status(429) + ('{"error": {"message": "slow", "code": ' + nested(DEPTH) + "}}").encode(),
        "echoed-key": status(401) + b'{"error": {"message": "Incorrect API key provided: '
                      b'sk-fuzz-0123456789abcdefghijklmnopqrstuv"}}',
        "not-json": status(502) + b"<html>bad gateway</html>",
    },
    "gemini": {
        "ok": status(200) + json.dumps({"candidates": [{"content": {"parts": [
            {"text": json.dumps({"nguyen_van": "a", "viet_gon": "A."})}]}}]}).encode(),
        "nested-400": status(400) + ('{"error": {"code": 400, "status": "INVALID_ARGUMENT", "details": '
                                     + nested(DEPTH) + "}}").encode(),
        "overloaded": status(503) + json.dumps({"error": {"code": 503, "status": "UNAVAILABLE",
                                                          "message": "overloaded"}}).encode(),
        "echoed-key": status(400) + b'{"error": {"message": "API key not valid: '
                      b'AIzaFuzzKey0123456789abcdefghijklmnopqr"}}',
    },
    "realtime": {
        "completed": '{"type":"conversation.item.input_audio_transcription.completed","transcript":"xin"}',
        "nested-error": '{"type":"error","error":{"code":' + nested(DEPTH) + ',"message":"x"}}',
        "error": '{"type":"error","error":{"code":"c","message":"m"}}\n'
                 '{"type":"conversation.item.input_audio_transcription.completed","transcript":"late"}',
        "noise": 'not json\n[1,2]\n{"type":5}',
    },
    "guards": {
        "prompt": b"\x10Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t c\xc3\xb3 d\xe1\xba\xa5u.Ti\xe1\xba\xbfng Vi\xe1\xbb\x87t",
        "mixed": b"\x03abcHola amigo, \xc2\xbfc\xc3\xb3mo est\xc3\xa1s? \xc4\x90\xc3\xa0 N\xe1\xba\xb5ng \xff",
    },
    "fit_text": {
        # Found by the fuzzer: a room narrower than the ellipsis still got one.
        "narrower-than-ellipsis": fit(4, 7, "abcdef"),
        "vietnamese": fit(28 * 7, 7, "Lỗi kết nối mạng, vui lòng kiểm tra lại đường truyền"),
        "blank-at-cut": fit(36, 7, "ab   cd efgh"),
        "all-blank": fit(8, 3, "   "),
        "not-utf8": fit(20, 5, "x") + b"\xa0\xa0\xe1\xba ab\xc3",
    },
    "redaction": {
        "nested": redaction("nest-outer-4Kq9-inner-Zp7w-end", [(0, 30), (16, 10)],
                            "?key=", (0, 30), "&x=1 and ", (16, 10)),
        "overlapping": redaction("ovl-left-MMMM-shared-ovl-right", [(0, 20), (9, 21)],
                                 "[", (0, 30), "] [", (9, 21), " ", (0, 20), "]"),
        "touching": redaction("adj-first-1111adj-second-2222", [(0, 14), (14, 15)],
                              (0, 29), " | ", (0, 14), " ", (14, 15)),
        "overlaps-itself": redaction("qqqqqqqqqqqq", [(0, 10)], "12: ", (0, 12)),
        # Found in use: a key pasted cut short, then whole, both registered.
        "two-pastes": redaction(KEY, [(0, 12), (0, 39)], "GET https://sim.test/v1beta/models?key=",
                                (0, 39), " sk-abcdef AIzaSy"),
    },
    "own_words": {
        "template": "\ufeff# Từ riêng: mỗi dòng một tên.\r\n# Dòng bắt đầu bằng # là ghi chú.\r\n"
                    "Zalo\r\n  Nguyễn Thị Minh Khai \r\n\r\nKubernetes\n",
        "decomposed": "Nguye\u0302\u0303n\nđa\u0300 la\u0323t\n",
        "over-limits": "".join("t\u00ean %d\n" % i for i in range(120)) + "x" * 990 + "\nngắn\n",
        # A comment behind a no-break or ideographic space is still a comment.
        "comment-after-wide-space": "\u00a0# ghi chú\n\u3000#Zalo\nZalo\n",
        "not-utf8": b"Zalo\n\xc3\x28 sai\r\n  # ch\xfa\n\xef\xbb\xbf\xef\xbb\xbfhai\n",
        "lone-cr": "a\rb\r\r\n\r\n",
    },
    "paste_keys": {
        "entries": json.dumps({"Alacritty.EXE": "ctrl+shift+v", "putty.exe": "ctrl+v",
                               "PUTTY.exe": "shift+insert", "a.exe": "alt+v", "b.exe": 3}),
        "not-an-object": '["putty.exe"]',
        "null": "null",
        # A long value cut for the log inside a character.
        "long-value": json.dumps({"wt.exe": "d" * 38 + "án lại bằng phím khác"}, ensure_ascii=False),
        "nested": json.dumps({"x.exe": {"keys": [["ctrl", "v"]]}, "Ứng.exe": "shift+insert"},
                             ensure_ascii=False),
    },
    "stock": {
        "subscribe": "\x00Hãy subscribe cho kênh Ghiền Mì Gõ để không bỏ lỡ những video hấp dẫn",
        "two": "\x01Cảm ơn các bạn đã theo dõi. Thank you for watching!",
        "opening": "\x00Hãy đăng ký kênh để ủng hộ mình nhé… Hẹn gặp lại các bạn trong video tiếp theo",
        "amid": "\x00Hôm nay trời đẹp. Thanks for watching",
        "amara": "\x00Subtitles by the Amara.org community",
        "decomposed": "\x02Ca\u0309m o\u031bn ca\u0301c ba\u0323n đa\u0303 theo do\u0303i",
        "marks-and-scripts": b"\x03\xe0\xae\x95\xe0\xaf\x8a \xea\xb0\x80 \xe1\x84\x80\xe1\x85\xa1 "
                             b"\xe2\x84\xaa \xc4\xb0 \xef\xbc\xa1 \xff.\xe2\x80\xa8x",
    },
    "pasted_key": {
        "split-space": b"\xc2 \xa0",
        "entry": b"  OPENAI_API_KEY = \"sk-abc\xe2\x80\x83def\"\r\n",
        "invalid": b"sk-\xff-raw\xe2\x80 \x83",
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, content in seeds.items():
            data = content.encode() if isinstance(content, str) else content
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
