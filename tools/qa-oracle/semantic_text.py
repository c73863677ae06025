#!/usr/bin/env python3
"""An independent model of the synthetic QA campaign's semantic text rules, written from their description:
folding, normalization, tokens, CJK segments, atom matching and the review reference digest.

  semantic_text.py vectors   one JSON object per line for every vector below (the C++ tests compare)
  semantic_text.py check     asserts the documented examples; exit status 1 on a difference
  semantic_text.py digest    the review reference digest of standard input's text (for runners)

Folding: every <wide> or <narrow> form becomes its compatibility mapping; canonical decomposition with every
non-spacing mark (Mn) dropped; full case folding; canonical composition; lower-casing.
"""
import hashlib
import json
import re
import sys
import unicodedata

NUMBER_WORDS = [("zero", "0"), ("one", "1"), ("two", "2"), ("three", "3"), ("four", "4"), ("five", "5"),
                ("six", "6"), ("seven", "7"), ("eight", "8"), ("nine", "9"), ("ten", "10"), ("eleven", "11"),
                ("twelve", "12"), ("fifteen", "15"), ("thirty", "30"), ("fifty", "50")]
# The literal pairs in the order this system applies them.
LITERALS = [("seconds", "second"), ("十五", "15"), ("五十", "50"), ("三十", "30"), ("三点", "3点"),
            ("八点十二", "8.12"), ("八点二十一", "8.21")]
PATTERNS = [
    (r"([ap])\s*\.\s*m\s*\.?", r"\1m"),
    (r"(?<=\d)\s+(?:point|dot)\s+(?=\d)", "."),
    (r"(?<!\d)([1-9]|1[0-2]):([0-5]\d)\s*(am|pm)\b", r"clock\1h\2 \3"),
    (r"(?<![\d.:])([1-9]|1[0-2]):([0-5]\d)(?![\d.:])", r"clock\1h\2"),
    (r"下午\s*([0-2]?\d)\s*点\s*([0-5]?\d)\s*分?", r"clock\1h\2 pm"),
    (r"上午\s*([0-2]?\d)\s*点\s*([0-5]?\d)\s*分?", r"clock\1h\2 am"),
    (r"(?<=\d)\.(?=\d)", "dot"),
]
NEWLINES = {"\n", "\x0b", "\x0c", "\r", "\x85", "\u2028", "\u2029"}


def fold(text):
    widened = []
    for c in text:
        mapping = unicodedata.decomposition(c)
        if mapping.startswith("<wide>") or mapping.startswith("<narrow>"):
            widened.append(unicodedata.normalize("NFKC", c))
        else:
            widened.append(c)
    decomposed = unicodedata.normalize("NFD", "".join(widened))
    stripped = "".join(c for c in decomposed if unicodedata.category(c) != "Mn")
    return unicodedata.normalize("NFC", stripped.casefold()).lower()


def normalized(text):
    text = fold(text)
    for word, digits in NUMBER_WORDS:
        text = re.sub(r"\b" + word + r"\b", digits, text)
    for key, replacement in LITERALS:
        text = text.replace(key, replacement)
    for pattern, replacement in PATTERNS:
        text = re.sub(pattern, replacement, text)
    return text


def scalar_class(c):
    o = ord(c)
    if 0x3400 <= o <= 0x4DBF or 0x4E00 <= o <= 0x9FFF or 0xF900 <= o <= 0xFAFF or 0x3040 <= o <= 0x30FF \
            or 0xAC00 <= o <= 0xD7AF:
        return "cjk"
    category = unicodedata.category(c)
    if ("a" <= c <= "z") or ("A" <= c <= "Z") or 0x00C0 <= o <= 0x024F or 0x1E00 <= o <= 0x1EFF or category == "Nd":
        return "latin"
    if category[0] in "LM":
        return "other"
    return "separator"


def tokens(text):
    result, current, current_class = [], "", None
    for c in fold(text):
        cls = scalar_class(c)
        if cls != current_class and current:
            result.append(current)
            current = ""
        current_class = cls
        if cls != "separator":
            current += c
    if current:
        result.append(current)
    return result


def segments(text):
    result, segment = [], ""

    def close(part):
        joined = "".join(tokens(part))
        if joined:
            result.append(joined)

    for c in text:
        if unicodedata.category(c).startswith("P") or c in NEWLINES:
            close(segment)
            segment = ""
        else:
            segment += c
    close(segment)
    return result


def matches(atom, text):
    atom_n, text_n = normalized(atom), normalized(text)
    if any(scalar_class(c) == "cjk" for c in atom_n):
        atom_segments = segments(atom_n)
        if len(atom_segments) != 1:
            return False
        return any(atom_segments[0] in segment for segment in segments(text_n))
    atom_tokens, text_tokens = tokens(atom_n), tokens(text_n)
    if not atom_tokens or len(text_tokens) < len(atom_tokens):
        return False
    width = len(atom_tokens)
    return any(text_tokens[i:i + width] == atom_tokens for i in range(len(text_tokens) - width + 1))


def reference_digest(text):
    material = b""
    for token in tokens(normalized(text)):
        data = token.encode("utf-8")
        material += len(data).to_bytes(4, "big") + data
    return hashlib.sha256(material).hexdigest()


TEXTS = [
    "", "At 3:15 P.M.", "下午三点十五分", "上午八点五分", "8 point 12", "8.12", "8 dot 12", "八点十二", "八点二十一",
    "twenty", "fifteen seconds", "we flew to new york today", "new and old york", "Yorkshire", "今天天气很好",
    "今天 天气", "今天天气", "你好，世界", "!!!", "Ｆｕｌｌ　ｗｉｄｔｈ １２３", "１２:３０ ａｍ", "Café Crème Brûlée",
    "ÀÉÎÕÜ ñ ç", "안녕하세요 세계", "カタカナ ひらがな ｶﾀｶﾅ", "ガギグ ぱぴぷ", "Hello世界123abc", "OpenAI的GPT四",
    "Straße İstanbul ΣΊΣΥΦΟΣ", "it is 10:45, then 7:05pm and 12:00 a. m.", "one two three four five six seven eight nine ten",
    "eleven twelve thirty fifty zero", "someone", "3:15:20", "1.5.2", "版本 2.0 发布", "第一行\n第二行\u2028第三行",
    "三十五", "五十五", "Tab\tand  spaces\r\n", "×÷ a×b", "٣:٤٥ pm", "ＡＢＣ－ＤＥＦ",
]
ATOM_PAIRS = [
    ("3:15 pm", "At 3:15 P.M."), ("3:15 pm", "下午三点十五分"), ("New York", "we flew to new york today"),
    ("New York", "new and old york"), ("York", "Yorkshire"), ("天气", "今天天气很好"), ("你好，世界", "你好，世界"),
    ("!!!", "!!!"), ("8.12", "八点十二"), ("café", "CAFE au lait"), ("full width", "Ｆｕｌｌ　ｗｉｄｔｈ"),
    ("세계", "안녕하세요 세계"), ("GPT", "OpenAI的GPT四"), ("的GPT", "OpenAI的GPT四"), ("15 second", "fifteen seconds"),
    ("twelve", "12 monkeys"), ("7:05 pm", "then 7:05pm"), ("カタカナ", "ｶﾀｶﾅ"), ("", "anything"),
    ("new york today", "new york"),
]


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "vectors"
    if mode == "vectors":
        for text in TEXTS:
            print(json.dumps({"text": text, "normalized": normalized(text), "tokens": tokens(normalized(text)),
                              "segments": segments(normalized(text)), "digest": reference_digest(text)},
                             ensure_ascii=False))
        for atom, text in ATOM_PAIRS:
            print(json.dumps({"atom": atom, "text": text, "matches": matches(atom, text)}, ensure_ascii=False))
        return 0
    if mode == "digest":
        print(reference_digest(sys.stdin.read()))
        return 0
    if mode == "check":
        expectations = [
            (normalized("At 3:15 P.M."), "at clock3h15 pm"), (normalized("下午三点十五分"), "clock3h15 pm"),
            (tokens(normalized("3:15 pm")), ["clock3h15", "pm"]),
            (matches("3:15 pm", "At 3:15 P.M."), True), (matches("3:15 pm", "下午三点十五分"), True),
            (normalized("8 point 12"), "8dot12"), (normalized("8.12"), "8dot12"), (normalized("8 dot 12"), "8dot12"),
            (normalized("八点十二"), "8dot12"), (normalized("twenty"), "twenty"),
            (tokens(normalized("fifteen seconds")), ["15", "second"]),
            (matches("New York", "we flew to new york today"), True), (matches("New York", "new and old york"), False),
            (matches("York", "Yorkshire"), False), (matches("天气", "今天天气很好"), True),
            (matches("你好，世界", "你好，世界"), False), (matches("!!!", "!!!"), False),
            (reference_digest("Ｃａｆé, NEW-york!"), reference_digest("cafe new york")),
            (reference_digest("今天 天气") == reference_digest("今天天气"), False),
            (reference_digest(""), hashlib.sha256(b"").hexdigest()),
        ]
        failures = [(index, got, want) for index, (got, want) in enumerate(expectations) if got != want]
        for failure in failures:
            print("example %d: got %r, want %r" % failure, file=sys.stderr)
        return 1 if failures else 0
    print("usage: semantic_text.py vectors|check|digest", file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main())
