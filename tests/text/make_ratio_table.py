#!/usr/bin/env python3
"""Writes ratio_table.json: pairs of texts with the matched count and the ratio that
Python's difflib.SequenceMatcher(None, a, b) gives. Run it again after changing the cases:
    python3 tests/text/make_ratio_table.py > tests/text/ratio_table.json
"""
import difflib
import json
import random

rng = random.Random(20261215)
cases = [
    ("", ""), ("", "a"), ("a", ""), ("a", "a"), ("abc", "abc"), ("abcd", "bcde"),
    ("fine", "five"), ("fin", "fif"), ("knt", "nikt"), ("whisker", "whisper"),
    ("qabxcd", "abycdf"), ("private Thread currentThread;",
                           "private volatile Thread currentThread;"),
    ("abxcd", "abcd"), ("aaaa", "aa"), ("ab", "ba"), ("abab", "baba"),
    ("tanaris", "tanaris"), ("razor can crawl", "razorfen kraul"),
    ("Straße", "strasse"), ("café", "cafe\u0301"), ("日本語", "日本"),
    ("😀a😀", "a😀"), ("oswin tarrow", "oswyn tarow"),
]
alphabets = ["ab", "abc", "abcdefgh", "aeiou ", "xyz\u00e9\u00df\U0001F600"]
for n in range(400):
    alpha = rng.choice(alphabets)
    la, lb = rng.randint(0, 25), rng.randint(0, 25)
    a = "".join(rng.choice(alpha) for _ in range(la))
    b = "".join(rng.choice(alpha) for _ in range(lb))
    cases.append((a, b))
# Long second sequences: the automatic junk rule applies from 200 elements on.
for n in range(60):
    alpha = rng.choice(alphabets + ["abcdefghijklmnopqrstuvwxyz", "ab" * 3 + "cdefghijklmnop"])
    la, lb = rng.randint(150, 450), rng.randint(150, 450)
    a = "".join(rng.choice(alpha) for _ in range(la))
    b = "".join(rng.choice(alpha) for _ in range(lb))
    if n % 3 == 0:
        b = a[: lb // 2] + b[lb // 2:]
    cases.append((a, b))
for n in range(10):
    # exactly at the junk boundary
    base = "".join(rng.choice("abcdefghij") for _ in range(199))
    cases.append((base, base + rng.choice("abc")))
    cases.append((base + "k", base))

rows = []
for a, b in cases:
    sm = difflib.SequenceMatcher(None, a, b)
    matches = sum(m.size for m in sm.get_matching_blocks())
    rows.append({"a": a, "b": b, "matches": matches, "ratio": repr(sm.ratio())})
print(json.dumps(rows, indent=0))
