#!/usr/bin/env python3
"""Independent oracle for the mesh content hashes and screen-set keys used by MeshArrangementTests.cpp
and MeshScreenSetTests.cpp. Builds the canonical texts with its own rounding (decimal, ties away from
zero), hashes them with hashlib and prints the expected values. Run: python3 mesh_hash_fixtures.py"""
import hashlib
import math
from decimal import Decimal, ROUND_HALF_UP

RS, US = "\x1e", "\x1f"


def coordinate(x):
    if math.isnan(x) or math.isinf(x):
        return "\u2205"
    r = int(Decimal(x).to_integral_value(rounding=ROUND_HALF_UP))  # ties away from zero
    if r < -(2 ** 63) or r >= 2 ** 63:
        return "\u2205"
    return str(r)


def sort_key(screen):
    machine, uuid, fallback = screen
    return machine + US + uuid + US + fallback


def hex16(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


def document_hash(revision, editor, seats):
    seats = sorted(seats, key=lambda s: sort_key(s[0]).encode("utf-8"))
    records = ["r=%d" % revision, "e=" + editor]
    records += [sort_key(s) + "=" + coordinate(x) + "," + coordinate(y) for s, x, y in seats]
    return hex16(RS.join(records))


def screen_set_key(screens):
    keys = sorted({sort_key(s) for s in screens}, key=lambda k: k.encode("utf-8"))
    return hex16("\n".join(keys))[:16]


INF, NAN = float("inf"), float("nan")
DOCUMENTS = [
    ("the example", 7, "M1", [(("M1", "", "builtin"), 0.4, -1.5)]),
    ("nothing", 0, "", []),
    ("negative and halves", 3, "B",
     [(("B", "UUID-1", "1:2:3"), -1920.0, -0.5), (("A", "", "builtin"), 2.5, -2.5)]),
    ("huge", 12, "A",
     [(("A", "U1", "0:0:0"), -9223372036854775808.0, 9.2e18), (("A", "U2", "0:0:0"), 9223372036854775808.0, -1e300)]),
    ("not finite", 1, "A", [(("A", "", "builtin"), NAN, INF), (("B", "", "builtin"), -INF, 0.0)]),
    ("non-ASCII", 42, "Mäc-é", [(("Mäc-é", "", "builtin"), 1440.0, 0.0), (("Zoë", "", "7:8:9"), 0.0, 0.0)]),
]

SETS = [
    ("empty", []),
    ("A builtin and B", [("A", "", "builtin"), ("B", "UUID-1", "0:0:0")]),
]

if __name__ == "__main__":
    for name, revision, editor, seats in DOCUMENTS:
        print('{"%s", "%s"},' % (name, document_hash(revision, editor, seats)))
    for name, screens in SETS:
        print('{"%s", "%s"},' % (name, screen_set_key(screens)))
