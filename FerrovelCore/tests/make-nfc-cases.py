#!/usr/bin/env python3
"""Writes NFCCases.txt, the independent oracle that UnicodeTextOracle checks UnicodeText against.

Python's unicodedata (not ICU) gives the expected NFC and NFD forms of 10,000 texts. The texts are
drawn with a fixed seed from pools where normalisation goes wrong in practice: base letters with
stacked combining marks in every order (canonical reordering), blocked and unblocked compositions,
composition exclusions and singletons, Hangul jamo and syllables, Indic nuktas, Greek and
Vietnamese letters with two marks, compatibility characters NFC leaves alone, emoji and plain ASCII,
and any assigned scalar of planes 0, 1, 2 and 14.

Only scalars assigned in this Python's Unicode version are used. Normalisation is stable for
assigned characters, so a later ICU (a later Unicode version) gives the same answers.

Regenerate from the repository root (the output is the same for the same Python Unicode version):
    python3 FerrovelCore/tests/make-nfc-cases.py > FerrovelCore/tests/NFCCases.txt

Format: one case a line, three fields separated by ';': the text, its NFC form and its NFD form, each
as UTF-8 bytes in lower-case hex. Lines starting with '#' are comments.
"""

import random
import sys
import unicodedata

CASE_COUNT = 10000
SEED = 16


def assigned(cp):
    if 0xD800 <= cp <= 0xDFFF:
        return False
    return unicodedata.category(chr(cp)) != "Cn"


def scalar_range(first, last):
    return [cp for cp in range(first, last + 1) if assigned(cp)]


ASCII = list(range(0x20, 0x7F)) + [0x09, 0x0A, 0x0D]
LATIN_BASES = [ord(c) for c in "AEIOUYaeiouynNcCsSzZgGkKlLrRwWhH"] + scalar_range(0xC0, 0x24F)
COMBINING = scalar_range(0x300, 0x36F) + [0x1DC0, 0x1DC1, 0x1DCE, 0x20D0, 0x20D7, 0x20E3, 0x0345]
# Marks of several combining classes, so that reordering matters (ccc 1, 7, 202, 216, 220, 230, 232,
# 233, 234, 240).
REORDERING = [0x0334, 0x093C, 0x0327, 0x031B, 0x0323, 0x0301, 0x0315, 0x035C, 0x035D, 0x0345, 0x05B0, 0x0E38]
GREEK = scalar_range(0x370, 0x3FF) + scalar_range(0x1F00, 0x1FFF)
VIETNAMESE = scalar_range(0x1EA0, 0x1EF9)
# Characters NFC replaces or never composes to: singletons, exclusions, the Indic nukta forms.
EXCLUSIONS = [0x0340, 0x0341, 0x0343, 0x0344, 0x0374, 0x037E, 0x0387, 0x0958, 0x0959, 0x095A, 0x095B,
              0x095C, 0x095D, 0x095E, 0x095F, 0x09DC, 0x09DD, 0x0A33, 0x0A5E, 0x0F43, 0x0F73, 0x0F75,
              0x0F81, 0x1F71, 0x1FBB, 0x2000, 0x2001, 0x2126, 0x212A, 0x212B, 0x2329, 0x232A, 0x2ADC,
              0xFB1D, 0xFB1F, 0xFB2A, 0xFB4E, 0x1D15E, 0x1D164, 0x1D1BB, 0x1D1C0]
INDIC = scalar_range(0x0900, 0x097F) + scalar_range(0x0980, 0x09FF) + scalar_range(0x0B00, 0x0B7F) + \
    scalar_range(0x0D00, 0x0D7F) + scalar_range(0x11080, 0x110CF) + scalar_range(0x11100, 0x1114F)
HANGUL_L = list(range(0x1100, 0x1113))
HANGUL_V = list(range(0x1161, 0x1176))
HANGUL_T = list(range(0x11A8, 0x11C3))
HANGUL_SYLLABLES = list(range(0xAC00, 0xD7A4))
COMPATIBILITY = scalar_range(0xF900, 0xFAFF) + scalar_range(0xFB00, 0xFB4F) + scalar_range(0xFF00, 0xFFEF) + \
    scalar_range(0x2F800, 0x2FA1D) + [0x00A0, 0x00B5, 0x017F, 0x1E9B, 0x2160, 0x3099, 0x309A, 0x304B, 0x30AB]
EMOJI = [0x1F600, 0x1F44D, 0x1F3FD, 0x200D, 0x2764, 0xFE0F, 0x1F1E9, 0x1F1EA, 0xE0067, 0xE007F, 0x1F3F4]
ANYWHERE = scalar_range(0x0000, 0x2FFFF) + scalar_range(0xE0000, 0xE01EF)


def latin_stack(rng):
    text = [rng.choice(LATIN_BASES)]
    for _ in range(rng.randint(1, 4)):
        text.append(rng.choice(COMBINING if rng.random() < 0.6 else REORDERING))
    return text


def hangul(rng):
    shape = rng.randint(0, 4)
    if shape == 0:
        return [rng.choice(HANGUL_L), rng.choice(HANGUL_V)]
    if shape == 1:
        return [rng.choice(HANGUL_L), rng.choice(HANGUL_V), rng.choice(HANGUL_T)]
    if shape == 2:
        return [rng.choice(HANGUL_SYLLABLES), rng.choice(HANGUL_T)]
    if shape == 3:
        return [rng.choice(HANGUL_SYLLABLES), rng.choice(HANGUL_V)]
    return [rng.choice(HANGUL_L + HANGUL_V + HANGUL_T + HANGUL_SYLLABLES[:200]) for _ in range(rng.randint(2, 5))]


def piece(rng):
    kind = rng.randint(0, 11)
    if kind == 0:
        return [rng.choice(ASCII) for _ in range(rng.randint(1, 6))]
    if kind in (1, 2):
        return latin_stack(rng)
    if kind == 3:
        return [rng.choice(GREEK)] + [rng.choice(COMBINING) for _ in range(rng.randint(0, 2))]
    if kind == 4:
        return [rng.choice(VIETNAMESE)] + [rng.choice(REORDERING) for _ in range(rng.randint(0, 2))]
    if kind == 5:
        return [rng.choice(EXCLUSIONS)] + [rng.choice(REORDERING) for _ in range(rng.randint(0, 1))]
    if kind == 6:
        return [rng.choice(INDIC) for _ in range(rng.randint(1, 4))]
    if kind == 7:
        return hangul(rng)
    if kind == 8:
        return [rng.choice(COMPATIBILITY) for _ in range(rng.randint(1, 3))]
    if kind == 9:
        return [rng.choice(EMOJI) for _ in range(rng.randint(1, 4))]
    if kind == 10:
        # A mark with no base, or marks after a Hangul syllable or an emoji.
        return [rng.choice(COMBINING + REORDERING) for _ in range(rng.randint(1, 3))]
    return [rng.choice(ANYWHERE) for _ in range(rng.randint(1, 4))]


def hex_utf8(text):
    return text.encode("utf-8").hex()


def main():
    rng = random.Random(SEED)
    seen = set()
    out = sys.stdout
    out.write("# Generated by make-nfc-cases.py (seed %d) with Python %s, unicodedata %s.\n"
              % (SEED, sys.version.split()[0], unicodedata.unidata_version))
    out.write("# text;NFC;NFD as UTF-8 hex. Regenerate: python3 FerrovelCore/tests/make-nfc-cases.py "
              "> FerrovelCore/tests/NFCCases.txt\n")
    written = 0
    while written < CASE_COUNT:
        scalars = []
        for _ in range(rng.randint(1, 3)):
            scalars += piece(rng)
        text = "".join(chr(cp) for cp in scalars)
        if text in seen:
            continue
        seen.add(text)
        nfc = unicodedata.normalize("NFC", text)
        nfd = unicodedata.normalize("NFD", text)
        out.write("%s;%s;%s\n" % (hex_utf8(text), hex_utf8(nfc), hex_utf8(nfd)))
        written += 1


if __name__ == "__main__":
    main()
