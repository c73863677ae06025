#!/usr/bin/python3
"""An independent oracle for the memory destination choice: the card's binding digest and the receipt's digest.

It shares no code with the C++ implementation and uses only hashlib, json and sys. Run without arguments it
prints one JSON document: "cards", each with its fields (the candidates as objects of the candidate's fields,
numbers as JSON numbers, a missing conversation as null) and the binding digest; and "receipts", each with the
index of its card, a presentation identifier, a decision (null for cancelled, else the index of the chosen
candidate) and the receipt digest.

Hashed documents are compact UTF-8 JSON with keys sorted at every level and "/" left unescaped; numbers are
written as decimal text inside strings; the digest is lower-case hexadecimal SHA-256.
"""

import hashlib
import json
import sys


def encode(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def candidate_material(c):
    return {
        "source_id": c["source_id"], "display_name": c["display_name"], "namespace": c["namespace"],
        "scope": c["scope"], "remote_egress": c["remote_egress"], "grant_id": c["grant_id"],
        "grant_generation": str(c["grant_generation"]),
    }


def card_digest(card):
    material = {
        "schema": "roridud.memory.destination-selection-card.v1",
        "selection_id": card["selection_id"].lower(),
        "exact_content_sha256": sha(card["exact_content"].encode("utf-8")),
        "namespace": card["namespace"],
        "scope": card["scope"],
        "sensitivity": card["sensitivity"],
        "retention": card["retention"],
        "retention_enforcement": "informational",
        "origin_turn": {
            "turn_id": card["origin_turn"]["turn_id"],
            "generation": str(card["origin_turn"]["generation"]),
            "conversation_id": card["origin_turn"]["conversation_id"],
        },
        "privacy_epoch": str(card["privacy_epoch"]),
        "voice_review_receipt_digest": card["voice_review_receipt_digest"],
        "candidates": [candidate_material(c) for c in card["candidates"]],
    }
    return sha(encode(material))


def receipt_digest(card, presentation_id, decision):
    if decision is None:
        decided = {"kind": "cancelled"}
    else:
        decided = dict(candidate_material(card["candidates"][decision]), kind="selected")
    material = {
        "schema": "roridud.memory.destination-selection-receipt.v1",
        "selection_id": card["selection_id"].lower(),
        "presentation_id": presentation_id.lower(),
        "card_binding_digest": card["binding_digest"],
        "decision": decided,
    }
    return sha(encode(material))


def candidate(source, name, namespace, scope, egress, grant, generation):
    return {"source_id": source, "display_name": name, "namespace": namespace, "scope": scope,
            "remote_egress": egress, "grant_id": grant, "grant_generation": generation}


CARDS = [
    {
        "selection_id": "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
        "exact_content": "I prefer tea after 3 pm / never coffee \u2014 \u201cstrong\u201d \u4e2d\u6587\n\"quoted\"",
        "namespace": "preferences/drinks",
        "scope": "personal",
        "sensitivity": "company_internal",
        "retention": "Until I delete it",
        "origin_turn": {"turn_id": "7d444840-9dc0-11d1-b245-5ffdce74fad2", "generation": 4294967295,
                        "conversation_id": "c0ffee00-0000-4000-8000-000000000001"},
        "privacy_epoch": 18446744073709551615,
        "voice_review_receipt_digest": "a" * 64,
        "candidates": [
            candidate("local-memory", "Local memory", "preferences/drinks", "personal", "none", "grant-local", 0),
            candidate("mcp:notes/server", "Notes \u00b7 team", "preferences/drinks", "personal", "remote_write",
                      "grant/remote-1", 18446744073709551615),
        ],
    },
    {
        "selection_id": "00000000-0000-4000-8000-000000000000",
        "exact_content": "x",
        "namespace": "work",
        "scope": "company",
        "sensitivity": "ordinary",
        "retention": "30 days",
        "origin_turn": {"turn_id": "turn", "generation": 1, "conversation_id": None},
        "privacy_epoch": 0,
        "voice_review_receipt_digest": "0" * 64,
        "candidates": [
            candidate("a", "A", "work", "company", "none", "g1", 1),
            candidate("b", "", "work", "company", "remote_write", "g2", 2),
            candidate("c", "C", "work", "company", "none", "g3", 3),
        ],
    },
]

RECEIPTS = [
    (0, "9B2C3D4E-0000-4000-8000-00000000ABCD", 1),
    (0, "9b2c3d4e-0000-4000-8000-00000000abce", None),
    (1, "11111111-2222-4333-8444-555555555555", 0),
]


def main():
    cards = []
    for card in CARDS:
        card = dict(card)
        card["binding_digest"] = card_digest(card)
        cards.append(card)
    receipts = [
        {"card": index, "presentation_id": presentation, "decision": decision,
         "receipt_digest": receipt_digest(cards[index], presentation, decision)}
        for index, presentation, decision in RECEIPTS
    ]
    json.dump({"cards": cards, "receipts": receipts}, sys.stdout, ensure_ascii=False, sort_keys=True)


if __name__ == "__main__":
    main()
