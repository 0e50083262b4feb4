"""Reads the exposure texts of pyselvex (Decision.event_data, PyDecision.events()).

An exposure text is ten fields joined by "::::", written unescaped. Only the
sixth field, the identifier, comes from the request; it may hold anything,
"::::" and line feeds included. So the text is split five times from the left
and four times from the right, and what remains in the middle is the
identifier, whatever it holds.
"""

from typing import NamedTuple

SEPARATOR = "::::"

# The first field: which rule wrote the exposure.
KINDS = {0: "bucketing", 1: "override", 2: "holdout", 3: "mutex group"}


class Exposure(NamedTuple):
    kind: int              # a key of KINDS
    feature_id: int
    feature_name: str      # the feature the exposure is of: the decided one or a parent
    feature_version: int
    variant: str           # a variant name, or "$none" from an override rule
    identifier: str        # the request's value of identifier_field, as text
    identifier_field: str  # the feature's bucket_val
    start_ts: int
    stop_ts: int
    owner: str


def parse_exposure(text: str) -> Exposure:
    head = text.split(SEPARATOR, 5)
    if len(head) != 6:
        raise ValueError(f"not an exposure text: {text!r}")
    tail = head[5].rsplit(SEPARATOR, 4)
    if len(tail) != 5:
        raise ValueError(f"not an exposure text: {text!r}")
    kind, feature_id, feature_name, feature_version, variant = head[:5]
    identifier, identifier_field, start_ts, stop_ts, owner = tail
    return Exposure(int(kind), int(feature_id), feature_name, int(feature_version), variant,
                    identifier, identifier_field, int(start_ts), int(stop_ts), owner)
