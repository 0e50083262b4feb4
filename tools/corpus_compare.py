#!/usr/bin/python3
"""Differential check of two builds of the pyselvex module.

    corpus_compare.py --seed S --count N OLD_DIR NEW_DIR

Each DIR holds a pyselvex.abi3.so. From the seed the tool generates N random
configuration documents and, for each document, random contexts, decision-maker
texts and calls. Batches of documents (--batch, 200 by default) run in child
processes, one importing the module from OLD_DIR and one from NEW_DIR (through
PYTHONPATH), --jobs batches at a time. Each child prints one line of canonical
JSON per document holding every observable outcome of every call; the parent
compares the two streams record by record, prints the first difference of each
kind of call (document, call, old and new) and a summary, and exits with 1 on
any difference or child failure, 0 otherwise. The same seed always gives the
same documents, so a difference can be reproduced with --dump.

Per document the children run: make_ctx on every context (err, inspect);
Selvex(path) (the Selvex inside a PartialLoadException is used further), then
get_feature, choose, the five typed getters, choose_all with no identifier
type and with each one, and all_values; init with the default text and one or
two random ones, then get_experiment, choose with and without an identifier
type, the typed getters, choose_all and get_all_values, every result object
read through all its methods; a sweep of 30 contexts through choose, so that
bucket boundaries are met; and, for some documents, calls with wrong arguments.

Outcomes that are random by design are normalised before they are printed:
in each event JSON the clock field ("5") and the event UUID ("6"), and the
correlation UUID ("8") when the engine drew it at random (one taken from the
context is kept); object addresses in inspect() texts. The "::::" texts hold
neither and are compared unchanged. Dicts whose key order is not defined are
recorded sorted. Texts that list hash-map entries in iteration order are
compared as they are (see UNORDERED_TEXTS); --sort-unordered sorts them.

Other modes:
    --dump I         print document I of the seed (configuration text, contexts,
                     decision-maker texts) to reproduce a difference by hand;
                     --write FILE also writes its configuration file
    --stats          also print what the documents reached (outcomes, error
                     texts, exposure kinds), counted on the OLD side
    --child ...      internal: run one batch against the module on PYTHONPATH

Needs only the standard library; run it with /usr/bin/python3.
"""

import argparse
import concurrent.futures
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import time

# ---------------------------------------------------------------------------
# Names and value pools shared by documents and contexts
# ---------------------------------------------------------------------------

TEXT_KEYS = ["user_id", "locale", "device_id", "canonical_url", "subquorl_id",
             "ad_account_id", "business_id", "country_code", "origin_service",
             "app_name", "oauth_client_id", "correlation_id"]
BOOL_KEYS = ["user_is_employee", "logged_in"]
CONTEXT_KEYS = ["user_id", "locale", "device_id", "canonical_url", "subquorl_id",
                "ad_account_id", "business_id", "country_code", "origin_service",
                "user_is_employee", "logged_in", "app_name", "build_number",
                "oauth_client_id", "cookie_created_timestamp", "correlation_id"]
# Names of extra fields: the second group are near misses of known names.
OTHER_NAMES = ["plan", "tier", "", "User_id", " user_id", "q\"k", "\u00e9"]
STAGES = ["darkmode", "overrides", "targeting", "holdout", "mutex_group",
          "fractional_availability", "value"]
DEFAULT_STAGES = " ".join(STAGES)
VALUE_TYPES = ["Boolean", "Integer", "Float", "String", "Map", "Null", "Text"]
U64_MAX = 2 ** 64 - 1
I64_MAX = 2 ** 63 - 1

TEXT_VALUES = {
    "user_id": ["u1", "u2", "u3", "", "5", "100", "1e2", "nan", "abc", "q\"u\n\u00e9", "n\x00u\x01l\u200b"],
    "locale": ["en", "fr", "en_US", ""],
    "canonical_url": ["https://x.test/a", "/p", "100"],
    "subquorl_id": ["s1", "s2"],
    "ad_account_id": ["a1", "7", "-3"],
    "business_id": ["b1", "-3", "inf"],
    "country_code": ["US", "DE", ""],
    "origin_service": ["web", "api"],
    "app_name": ["web", "ios", "tv"],
    "oauth_client_id": ["c1", "INF", "+.5"],
}
NUMBER_VALUES = {
    "build_number": [100, -3, 0, 7, 2147483647, -2147483648],
    "cookie_created_timestamp": [0, -5, 1700000000000, I64_MAX],
}


class Raw:
    """A JSON token written exactly as given (number forms such as -0 or 1e3)."""
    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return "Raw(%r)" % self.text


class Obj:
    """A JSON object with members in the given order; keys may repeat."""
    __slots__ = ("pairs",)

    def __init__(self, pairs):
        self.pairs = pairs

    def __repr__(self):
        return "Obj(%r)" % self.pairs


def write_json(value, ascii_only, out):
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, Raw):
        out.append(value.text)
    elif isinstance(value, int):
        out.append(str(value))
    elif isinstance(value, float):
        out.append(repr(value))
    elif isinstance(value, str):
        out.append(json.dumps(value, ensure_ascii=ascii_only))
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for i, item in enumerate(value):
            if i:
                out.append(",")
            write_json(item, ascii_only, out)
        out.append("]")
    else:
        pairs = value.pairs if isinstance(value, Obj) else value.items()
        out.append("{")
        for i, (key, item) in enumerate(pairs):
            if i:
                out.append(",")
            out.append(json.dumps(key, ensure_ascii=ascii_only))
            out.append(":")
            write_json(item, ascii_only, out)
        out.append("}")


def json_text(value, ascii_only=True):
    out = []
    write_json(value, ascii_only, out)
    return "".join(out)


# ---------------------------------------------------------------------------
# Python objects used as context values (the same classes in every process)
# ---------------------------------------------------------------------------

class MyStr(str):
    pass


class MyDict(dict):
    """A dict subclass whose item lookups would invent values."""

    def __missing__(self, key):
        return "u1"

    def __getitem__(self, key):
        return "u2"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "Index(%r)" % self.value


class IndexRaises:
    def __index__(self):
        raise ValueError("no index")

    def __repr__(self):
        return "IndexRaises()"


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return "FloatLike(%r)" % self.value


LONE_SURROGATE = "u\ud800"

# ---------------------------------------------------------------------------
# UUID texts
# ---------------------------------------------------------------------------

HEX = "0123456789abcdef"


def uuid_forms(rng):
    """Valid texts of one random UUID in every accepted form, and invalid ones."""
    digits = "".join(rng.choice(HEX) for _ in range(32))
    hyph = "%s-%s-%s-%s-%s" % (digits[:8], digits[8:12], digits[12:16], digits[16:20], digits[20:])
    valid = [digits, digits.upper(), hyph, hyph.upper(), "{%s}" % hyph, "{%s}" % hyph.upper(),
             "urn:uuid:" + hyph, "urn:uuid:" + hyph.upper()]
    invalid = [digits[:31], hyph + "0", "URN:UUID:" + hyph, "{" + hyph, " " + hyph,
               hyph.replace("-", "", 1) + "-", "(%s)" % hyph, digits[:-1] + "g", "not-a-uuid", ""]
    return valid, invalid


_UUID_HYPH = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\Z")
_UUID_PLAIN = re.compile(r"[0-9A-Fa-f]{32}\Z")


def parses_as_uuid(text):
    if len(text) == 32:
        return bool(_UUID_PLAIN.match(text))
    if len(text) == 36:
        return bool(_UUID_HYPH.match(text))
    if len(text) == 38:
        return text[0] == "{" and text[-1] == "}" and bool(_UUID_HYPH.match(text[1:-1]))
    if len(text) == 45:
        return text.startswith("urn:uuid:") and bool(_UUID_HYPH.match(text[9:]))
    return False


# ---------------------------------------------------------------------------
# Document generation
# ---------------------------------------------------------------------------

BAD_U32 = [-1, 4294967296, Raw("1.0"), Raw("1e3"), Raw("-0"), "7", None, True, 1.5, [], Raw("18446744073709551616")]
BAD_U64 = [-1, Raw("1.0"), "0", None, 1.5, Raw("18446744073709551616"), {}]
BAD_BOOL = [None, "true", 1, 0, [], {}]
BAD_TEXT = [None, 5, True, [], {}, 1.5]


class DocGen:
    """Builds one random configuration document."""

    def __init__(self, rng):
        self.rng = rng
        self.fault = rng.choice([0.0, 0.0, 0.005, 0.02, 0.06])   # chance of a fault per field
        self.bad_expr = rng.choice([0.0, 0.0, 0.01, 0.03])       # chance of a bad node per expression
        self.group_ids = []
        self.group_fields = {}
        self.long_chain = False
        self.names = []          # every "name" string used by a record
        self.bucket_fields = []  # every bucket_val text used

    # -- helpers -----------------------------------------------------------
    def chance(self, p):
        return self.rng.random() < p

    def maybe_bad(self, good, bad_pool):
        if self.chance(self.fault):
            return self.rng.choice(bad_pool)
        return good

    def field_name(self):
        rng = self.rng
        r = rng.random()
        if r < 0.6:
            return rng.choice(CONTEXT_KEYS[:3] + ["user_id", "build_number", "app_name", "logged_in"])
        if r < 0.85:
            return rng.choice(CONTEXT_KEYS)
        return rng.choice(OTHER_NAMES)

    def value_for(self, field):
        """A configured comparison value, drawn so that it often meets the contexts."""
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            return rng.choice([None, True, False, [1, "u1"], {"a": 1}, Raw("-0"), 1.7976931348623157e308])
        if field in TEXT_VALUES:
            pool = TEXT_VALUES[field] + [100, Raw("1e2"), 5, -3]
        elif field == "device_id" or field == "correlation_id":
            pool = ["d1", "d2", "6fa459ea-ee8a-3ca4-894e-db77e160355e"]
        elif field in BOOL_KEYS:
            pool = [True, False, "true", 1]
        elif field in NUMBER_VALUES:
            pool = NUMBER_VALUES[field] + ["100", 100.0, Raw("1e2"), "abc", "7", Raw("7.0000000000000001")]
        else:
            pool = [True, False, "gold", "silver", "100", "u1", 100, -5, 1.5, 1e16, float(2 ** 63), 2 ** 63, Raw("1e2")]
        return rng.choice(pool)

    def number(self):
        return self.rng.choice([0, 10, 100, 99.5, 7, -3, -5, 1.5, 1e16, 1.7976931348623157e308,
                                Raw("1e2"), U64_MAX, -(2 ** 63), Raw("-0"), 2147483647, 1700000000000])

    # -- targeting ---------------------------------------------------------
    def bad_expression(self):
        return self.rng.choice([
            None, 5, "ALL", "EQ", "NE", "GT", [], {}, {"all": []}, {"ALL": [], "ANY": []},
            {"ALL": 5}, {"ANY": {}}, {"EQ": 5}, {"EQ": ["user_id"]}, {"EQ": ["user_id", 1, 2]},
            {"EQ": {"field": "user_id"}}, {"EQ": {"value": 1}}, {"EQ": {"field": 5, "value": 1}},
            {"EQ": {"field": "user_id", "values": 5}}, {"NE": ["user_id", "u1"]},
            {"NE": {"value": 1}}, {"NE": {"field": "user_id"}}, {"NE": {"field": 5, "value": 1}},
            {"GT": {"field": "build_number", "value": "5"}}, {"GT": {"field": "build_number"}},
            {"LE": {"value": 5}}, {"GE": ["build_number", 5]}, {"LT": {"field": None, "value": 1}},
            {"NOT": None}, {"NOT": []}, {"Eq": {"field": "user_id", "value": "u1"}},
        ])

    def group_ref(self):
        """A value that names an override group (or none): a string id, or a non-string
        that finds the group with the empty id."""
        rng = self.rng
        if self.group_ids and rng.random() < 0.8:
            gid = rng.choice(self.group_ids)
            return gid if gid != "" or rng.random() < 0.3 else rng.choice([5, None, True, [1], {"a": 1}, 1.5])
        return rng.choice(["g1", "nogroup", 7])

    def expression(self, depth, in_override=False):
        rng = self.rng
        if self.chance(self.bad_expr):
            return self.bad_expression()
        if depth > 0 and rng.random() < 0.3:
            op = rng.choice(["ALL", "ANY", "NOT", "ALL", "ANY"])
            if op == "NOT":
                return {"NOT": self.expression(depth - 1, in_override)}
            return {op: [self.expression(depth - 1, in_override)
                         for _ in range(rng.choice([0, 1, 2, 2, 3]))]}
        field = self.field_name()
        # override rules expand group ids; the feature's own targeting compares them as written
        use_group = rng.random() < (0.35 if in_override else 0.12)
        group_value = self.group_ref() if use_group else None
        if use_group and rng.random() < 0.7:
            # an EQ with one value or an NE expands only when the node's field is the group's
            gid = group_value if isinstance(group_value, str) else ""
            field = self.group_fields.get(gid, field)
        r = rng.random()
        if r < 0.45:
            value = group_value if use_group else self.value_for(field)
            form = rng.random()
            if form < 0.45:
                return {"EQ": {"field": field, "value": value}}
            if form < 0.6:
                return {"EQ": [field, value]}
            if form < 0.65:
                return {"EQ": [field, [value, self.value_for(field)]]}
            if form < 0.7:
                return {"EQ": {"field": field, "value": value, "values": [self.value_for(field)]}}
            values = []
            for _ in range(rng.choice([0, 1, 2, 3])):
                values.append(self.group_ref() if use_group and rng.random() < 0.5 else self.value_for(field))
            return {"EQ": {"field": field, "values": values}}
        if r < 0.65:
            value = group_value if use_group else self.value_for(field)
            return {"NE": Obj([("field", field), ("value", value)] +
                              ([("extra", 1)] if rng.random() < 0.05 else []))}
        op = rng.choice(["GT", "LT", "GE", "LE"])
        if rng.random() < 0.6:
            field = rng.choice(["build_number", "cookie_created_timestamp", "user_id", "plan", "business_id"])
        return {op: {"field": field, "value": self.number()}}

    def deep_not(self):
        depth = self.rng.choice([40, 120, 121, 122, 123, 124])
        expr = {"EQ": {"field": "user_id", "value": "u1"}}
        for _ in range(depth):
            expr = {"NOT": expr}
        return expr

    # -- variants ----------------------------------------------------------
    def bound(self):
        return self.rng.choice([0, 0, 0.1, 0.25, 0.251, 0.3, 0.333, 0.5, 0.5, 0.506, 0.667, 0.75,
                                1, 1, 0.0005, 0.001, 70, -0.1, Raw("1e-45"), Raw("1.0"), 65.535,
                                65.536, 2 ** 64, Raw("-0"), 0.999, 1.5])

    def variants(self, name_pool):
        rng = self.rng
        r = rng.random()
        if r < 0.08:
            return []
        names = [rng.choice(name_pool) for _ in range(rng.choice([1, 2, 2, 3, 4]))]
        out = []
        if r < 0.7:
            # a partition of the bucket space, possibly with gaps
            cuts = sorted(rng.choice([0.1, 0.25, 0.251, 0.333, 0.5, 0.506, 0.667, 0.75, 0.999])
                          for _ in range(len(names) - 1))
            edges = [0] + cuts + [rng.choice([1, 1, 1, 0.9, 70])]
            for i, name in enumerate(names):
                out.append({"name": name, "range_start": edges[i], "range_end": edges[i + 1]})
        else:
            for name in names:
                out.append({"name": name, "range_start": self.bound(), "range_end": self.bound()})
        for v in out:
            if self.chance(self.fault):
                kind = rng.randrange(6)
                if kind == 0:
                    del v["name"]
                elif kind == 1:
                    v["range_start"] = rng.choice(["0.5", None, True, [], {}])
                elif kind == 2:
                    del v["range_end"]
                elif kind == 3:
                    v["name"] = rng.choice(BAD_TEXT)
                elif kind == 4:
                    del v["range_start"]
                    v["range_end"] = rng.choice(["1", None])
                else:
                    v["comment"] = "extra member"
        if self.chance(self.fault):
            out.append(rng.choice([["on", 0, 1], "on", None, 5]))
        return out

    # -- records -----------------------------------------------------------
    def context_field_text(self, kind):
        rng = self.rng
        if kind == "exp":
            r = rng.random()
            if r < 0.35:
                f = "user_id"
            elif r < 0.5:
                f = "device_id"
            elif r < 0.8:
                f = rng.choice(CONTEXT_KEYS)
            else:
                f = rng.choice(OTHER_NAMES)
        else:
            f = rng.choice(["user_id", "device_id", "plan"])
        self.bucket_fields.append(f)
        return f

    def inner(self, kind, variant_pool, want_bucket):
        rng = self.rng
        inner = {}
        inner["experiment_version"] = self.maybe_bad(rng.choice([0, 1, 2, 3, 7, 4294967295]), BAD_U32)
        if kind == "exp" or rng.random() < 0.2:
            inner["variants"] = self.variants(variant_pool)
        if rng.random() < 0.5:
            inner["shuffle_version"] = self.maybe_bad(rng.choice([0, 1, 2, 12, 4294967295]), BAD_U32)
        if want_bucket:
            if rng.random() < 0.03:
                inner["bucket_val"] = rng.choice([None, 5, True, ["user_id"]])
            else:
                inner["bucket_val"] = self.context_field_text(kind)
        if kind == "exp" and rng.random() < 0.45:
            rules = []
            for _ in range(rng.choice([0, 1, 1, 2, 3])):
                rule = {}
                for _ in range(rng.choice([0, 1, 1, 2, 3])):
                    key = rng.choice(variant_pool + ["$none", "$none", "nomatch", "On"])
                    rule[key] = self.expression(rng.choice([0, 1, 2]), in_override=True)
                if self.chance(self.fault):
                    rule = rng.choice([None, 5, [], {"on": None}])
                rules.append(rule)
            inner["overrides"] = rules if not self.chance(self.fault) else rng.choice([{}, 5, "x"])
        elif rng.random() < 0.05:
            inner["overrides"] = None
        if kind == "exp" and rng.random() < 0.35:
            inner["targeting"] = (self.deep_not() if rng.random() < 0.03
                                  else self.expression(rng.choice([0, 1, 2, 3])))
        elif rng.random() < 0.05:
            inner["targeting"] = None
        if self.chance(self.fault):
            victim = rng.choice(list(inner))
            if victim == "experiment_version" or rng.random() < 0.3:
                del inner[victim]
            else:
                inner[victim] = rng.choice([5, "x", {}, [], True])
        if rng.random() < 0.1:
            inner["comment"] = "ignored"
        if rng.random() < 0.15:
            return [inner.get("experiment_version"), inner.get("variants", []),
                    inner.get("shuffle_version", 0), inner.get("bucket_val"),
                    inner.get("overrides"), inner.get("targeting")][:rng.choice([6] * 12 + [3, 5, 7])]
        return inner

    def dynamic_value(self):
        rng = self.rng
        return rng.choice([
            True, False, 0, 3, -5, 42, I64_MAX, 2 ** 63, U64_MAX, -(2 ** 63), 1.0, 2.5, Raw("-0"),
            Raw("-0.0"), 1e16, 1e15, 0.00001, 1.5e-7, 0.1, "abc", "", "true",
            "42", "q\"u\\o\n\u00e9\u0301", {"b": 1, "a": [True, None, 2.5]}, {}, {"n": {"m": [1, {"k": -2}]}},
            Obj([("z", 1), ("a", 2), ("z", 3)]), None, "x", 7,
        ] + ([[], [1, 2], [{"a": 1}]] if rng.random() < 0.3 else []))

    def record(self, spec, specs_by_member):
        rng = self.rng
        kind = spec["kind"]
        if kind == "junk":
            return rng.choice([5, "x", None, True, [], [1, 2], {}, {"id": 1}, 1.5, -1,
                               {"id": 1, "name": "j", "enabled": True, "version": "1", "owner": "o",
                                "type": "range_variant"}])
        children = [s["name"] for s in specs_by_member.values() if s.get("meg") == spec["member"]]
        variant_pool = ["on", "off", "control", "treatment", "holdout", "control_1", "$none"]
        variant_pool += children * 6
        variant_pool += rng.sample(self.names, min(2, len(self.names)))
        if spec.get("is_hg_parent"):
            variant_pool += ["holdout", "holdout", "control_1", "control_1"]
        rec = {}
        rec["id"] = self.maybe_bad(rng.choice([0, 1, 2, 7, 11, 4294967295]), BAD_U32)
        rec["name"] = self.maybe_bad(spec["name"], BAD_TEXT)
        rec["enabled"] = self.maybe_bad(rng.random() < 0.88, BAD_BOOL)
        rec["version"] = self.maybe_bad(rng.choice(["1", "v2", ""]), BAD_TEXT)
        rec["owner"] = self.maybe_bad(rng.choice(["alice", "bob", "", "o\"w\u00e9", "t\tx\x1f"]), BAD_TEXT)
        if kind == "exp":
            typ = rng.choice(["range_variant"] * 8 + [{"range_variant": None}])
        else:
            typ = rng.choice(["dynamic_config"] * 8 + [{"dynamic_config": None}])
        rec["type"] = self.maybe_bad(typ, ["RangeVariant", {"range_variant": 1}, {},
                                           {"range_variant": None, "dynamic_config": None}, 5, None,
                                           "dynamic"])
        if rng.random() < 0.75:
            rec["emit_event"] = self.maybe_bad(rng.random() < 0.8, BAD_BOOL)
        if rng.random() < 0.4:
            rec["start_ts"] = self.maybe_bad(rng.choice([0, 1700000000, I64_MAX, 2 ** 63, U64_MAX]), BAD_U64)
        if rng.random() < 0.4:
            rec["stop_ts"] = self.maybe_bad(rng.choice([0, 1800000000, I64_MAX, 2 ** 63, U64_MAX]), BAD_U64)
        if kind == "dc" or rng.random() < 0.1:
            if rng.random() < 0.85:
                rec["value"] = self.dynamic_value()
            if rng.random() < 0.5:
                rec["value_type"] = self.maybe_bad(
                    rng.choice(VALUE_TYPES + [None, {"Integer": None}]),
                    ["text", "boolean", {"Integer": 1}, {}, 5, {"Map": None, "Null": None}])
        for key in ("meg", "hg"):
            if key in spec:
                rec["parent_%s_name" % key] = spec[key]
        if rng.random() < 0.03:
            rec["parent_hg_name"] = rng.choice([None, 5])
        want_bucket = kind == "exp" and rng.random() < 0.98 or kind == "dc" and (
            spec.get("is_parent") and rng.random() < 0.9 or rng.random() < 0.15)
        rec["experiment"] = self.maybe_bad(self.inner(kind, variant_pool, want_bucket),
                                           [None, 5, "x", {}, []])
        if self.chance(self.fault):
            victim = rng.choice(["id", "name", "enabled", "version", "owner", "type", "experiment"])
            rec.pop(victim, None)
        if rng.random() < 0.1:
            rec["comment"] = rng.choice(["free text", 5, None])
        if rng.random() < 0.12:
            arr = [rec.get("id"), rec.get("name"), rec.get("enabled"), rec.get("version"),
                   rec.get("owner"), rec.get("type"), rec.get("emit_event", False),
                   rec.get("start_ts", 0), rec.get("stop_ts", 0), rec.get("value"),
                   rec.get("value_type"), rec.get("parent_meg_name"), rec.get("parent_hg_name"),
                   rec.get("experiment")]
            length = rng.choice([14] * 20 + [6, 9, 13, 15, 0, 1])
            return (arr + [None])[:length]
        if rng.random() < 0.05:
            pairs = list(rec.items())
            pairs.insert(0, ("name", "shadowed"))   # a repeated key: the later one counts
            return Obj(pairs)
        return rec

    def override_groups(self):
        rng = self.rng
        r = rng.random()
        if r < 0.45:
            return None, False
        if r < 0.5:
            return None, True
        if r < 0.56:
            return rng.choice([5, "x", [], [{}, {}], {}, {"value": 5}, {"value": {"g1": 5}},
                               {"value": {"g1": {"name": "g1", "values": [1]}}},
                               {"value": {"g1": {"values": [1], "field": "user_id"}}},
                               {"value": {"g1": ["g1", [1]]}}, {"value": {"g1": ["g1", [1], "user_id", 4]}},
                               {"value": {"g1": {"name": 5, "values": [], "field": "user_id"}}},
                               {"value": {"g1": {"name": "g1", "values": 5, "field": "user_id"}}},
                               {"value": {"g1": {"name": "g1", "values": [], "field": 5}}},
                               {"value": {"g1": 5}, "extra": 1}]), True
        ids = rng.sample(["g1", "g2", "", "g\"q", "user_id", "u1"], rng.choice([1, 2, 3, 4]))
        self.group_ids = ids
        groups = {}
        for gid in ids:
            field = rng.choice(["user_id", "user_id", "device_id", "build_number", "app_name", "plan",
                                "logged_in"])
            values = [self.value_for(field) for _ in range(rng.choice([0, 1, 2, 3]))]
            if rng.random() < 0.2:
                values.append(rng.choice(ids))   # a group id among the values is not looked up again
            self.group_fields[gid] = field
            name = gid if rng.random() < 0.6 else rng.choice(["other", "g2", ""])
            groups[gid] = ([name, values, field] if rng.random() < 0.2
                           else {"name": name, "values": values, "field": field})
        return ({"value": groups} if rng.random() < 0.85 else [groups]), True

    def document(self):
        """The document value and the list of names the calls should ask for."""
        rng = self.rng
        groups, has_groups = self.override_groups()
        n = rng.choice([0, 1, 2, 3, 3, 4, 4, 5, 6, 7, 8])
        member_pool = ["f%d" % i for i in range(12)] + ["$override_groups ", "", "m\"q", "\u00e9"]
        members = rng.sample(member_pool, n)
        # names that need escaping in every text form: JSON, the text debug form, "::::"
        name_pool = ["f1", "f2", "f3", "exp_a", "exp_b", "dc_x", "dc_y", "holdout", "control_1",
                     "on", "q\"n", "b\\s", "sp ace", "\u00e9", "l\nf", "", "$none", "c\x01t\x7f",
                     "a\u0301\u200b", "nb\u00a0sp", "x::::y"]
        specs = {}
        for m in members:
            kind = rng.choice(["exp"] * 12 + ["dc"] * 7 + ["junk"])
            name = m if rng.random() < 0.5 else rng.choice(name_pool)
            specs[m] = {"member": m, "kind": kind, "name": name}
        # a chain of parents, sometimes closed into a loop, sometimes doubled
        if rng.random() < 0.15:
            length = rng.choice([2, 3, 5, 6, 7, 9, 66])
            double = rng.random() < 0.5
            self.long_chain = length > 6 or double and length > 3
            prev = None
            for i in range(length):
                m = "c%d" % i
                spec = {"member": m, "kind": "exp" if rng.random() < 0.9 else "dc", "name": m}
                if prev is not None:
                    spec["hg"] = prev
                    if double:
                        spec["meg"] = prev
                specs[m] = spec
                prev = m
            if rng.random() < 0.3:
                specs["c0"]["hg" if rng.random() < 0.5 else "meg"] = prev
            members = list(specs)
        # parents mostly among the members before this one (no loop), sometimes anywhere
        targets = members + ["missing", "$override_groups"]
        order = rng.sample(members, len(members))
        for pos, m in enumerate(order):
            spec = specs[m]
            if spec["kind"] == "junk" or m.startswith("c"):
                continue
            for key, p in (("hg", 0.3), ("meg", 0.35)):
                if rng.random() < p:
                    if pos and rng.random() < 0.85:
                        spec[key] = rng.choice(order[:pos])
                    else:
                        spec[key] = rng.choice(targets)
        for spec in specs.values():
            for key in ("hg", "meg"):
                parent = specs.get(spec.get(key))
                if parent is not None:
                    parent["is_parent"] = True
                    if key == "hg":
                        parent["is_hg_parent"] = True
        self.names = [s["name"] for s in specs.values()]
        pairs = []
        if has_groups:
            pairs.append(("$override_groups", groups))
        for m in rng.sample(list(specs), len(specs)):
            pairs.append((m, self.record(specs[m], specs)))
        if pairs and rng.random() < 0.04:
            pairs.append((pairs[-1][0], self.record(specs.get(pairs[-1][0], {"member": "x", "kind": "dc",
                                                                              "name": "dup"}), specs)))
        names = [s["name"] for s in specs.values()]
        return Obj(pairs), names, members


INVALID_TEXTS = [
    b"", b"\n\n", b"{", b'{"a":', b'{"a" 1}', b"[1,]", b'{"a":1,}', b"{} {}", b"\xef\xbb\xbf{}",
    b'{"a":"\xff"}', b'{"a":"\xc3"}', b'{"a":"x\x01"}', b'{"a":tru}', b'{"a":01}', b'{"a":1e999}',
    b'{"a":"\\ud800"}', b'{"a":"\\udc00"}', b'{"a":"\\ud800x"}', b'{"a":"\\q"}', b'{"a":"\\u12g4"}',
    b"{1:2}", b"[" * 128 + b"]" * 128, b'{"a":[1 2]}', b'{"a":-}', b"nul", b'{"a":1.}',
    b'{"a":+1}', b"{}\n  \n", b'{"a":' * 127 + b"{}" + b"}" * 127, b'{"a":' * 126 + b"{}" + b"}" * 126,
]
NON_OBJECTS = [b"[]", b"5", b'"x"', b"null", b"true", b"[" * 127 + b"]" * 127, b"-0", b"1.5"]


def gen_stage_text(rng, repeats=True):
    """A decision-maker text: empty, with an invalid word, with repeated words (unless
    `repeats` is off), or a shuffled subset, with assorted white space between words."""
    seps = [" ", " ", "  ", "\t", "\n", "\u00a0", "\u3000", "\u2028", "\r\n", "\u0085"]
    r = rng.random()
    if r < 0.12:
        return rng.choice(["", " ", "\n\t"])
    if r < 0.25:
        words = rng.sample(STAGES, rng.randint(1, 7))
        words.insert(rng.randrange(len(words) + 1),
                     rng.choice(["Darkmode", "bogus", "value\u001fvalue", "holdout,", "VALUE", "value\u200b"]))
    elif r < 0.45 and repeats:
        words = [rng.choice(STAGES) for _ in range(rng.randint(2, 12))]
        words += rng.choice([["holdout"] * 3, ["mutex_group"] * 2, [], ["fractional_availability"] * 2])
        rng.shuffle(words)
    else:
        words = rng.sample(STAGES, rng.randint(1, 7))
    text = ""
    for i, w in enumerate(words):
        text += (rng.choice(seps) if i else rng.choice(["", "", " ", "\n"])) + w
    return text + rng.choice(["", "", " ", "\n"])


def gen_context_dict(rng, bucket_fields):
    rng_choice = rng.choice
    valid_uuids, bad_uuids = uuid_forms(rng)
    d = {}
    p_key = rng.choice([0.15, 0.35, 0.6, 0.9])
    for key in CONTEXT_KEYS:
        if not (rng.random() < p_key or key in bucket_fields and rng.random() < 0.85):
            continue
        r = rng.random()
        if r < 0.08:
            d[key] = None
            continue
        wrong = r < 0.2
        if key in ("correlation_id", "device_id"):
            good = valid_uuids + (["d1", "d2"] if key == "device_id" else [])
            value = rng_choice(bad_uuids if rng.random() < 0.35 else good)
            if wrong:
                value = rng_choice([5, True, b"x", LONE_SURROGATE])
            elif rng.random() < 0.1:
                value = MyStr(value)
        elif key in TEXT_VALUES:
            value = rng_choice(TEXT_VALUES[key])
            if wrong:
                value = rng_choice([5, True, 1.5, b"u1", LONE_SURROGATE, [value], {}])
            elif rng.random() < 0.1:
                value = MyStr(value)
        elif key in BOOL_KEYS:
            value = rng_choice([True, False])
            if wrong:
                value = rng_choice([1, 0, "true", 1.0])
        elif key == "build_number":
            value = rng_choice(NUMBER_VALUES[key] + [True, Index(7), Index(2 ** 40)])
            if wrong:
                value = rng_choice([2147483648, -2147483649, 3.0, "100", IndexRaises(), 2 ** 64, b"1"])
        else:
            value = rng_choice(NUMBER_VALUES[key] + [False, Index(-1)])
            if wrong:
                value = rng_choice([2 ** 63, -(2 ** 63) - 1, 1.5, "1", IndexRaises()])
        d[key] = value
    extra = [f for f in bucket_fields if f not in CONTEXT_KEYS]
    if rng.random() < (0.8 if extra else 0.4):
        other = {}
        keys = [f for f in extra if rng.random() < 0.7]
        keys += [rng_choice(OTHER_NAMES) for _ in range(rng.choice([0, 1, 2, 3]))]
        for key in keys:
            if rng.random() < 0.1:
                key = MyStr(key)
            other[key] = rng_choice([
                True, False, "gold", "silver", "100", "u1", 100, -5, 0, I64_MAX, 2 ** 63, 2 ** 70,
                1.5, -0.0, 1e16, 7.0, float("nan"), float("inf"), float("-inf"), None, FloatLike(2.5),
                Index(7), MyStr("gold")])
        if rng.random() < 0.1:
            bad = rng_choice([(1, "x"), ("plan", [1]), ("plan", {"a": 1}), ("plan", 2 ** 1100),
                              (LONE_SURROGATE, 1), ("plan", LONE_SURROGATE), ("plan", b"x"),
                              ("plan", FloatLike("no"))])
            other[bad[0]] = bad[1]
        d["other_fields"] = other if rng.random() < 0.93 else rng_choice([[("plan", 1)], "plan", 5, MyDict(plan=1)])
    if rng.random() < 0.05:
        d["userId"] = "u1"
    if rng.random() < 0.04:
        return MyDict(d)
    return d


class Doc:
    """Everything one document's run needs, generated from (seed, index)."""

    def __init__(self, seed, index):
        rng = random.Random("%s/%d" % (seed, index))
        self.index = index
        self.path = "cfg.json"
        gen = DocGen(rng)
        value, names, members = gen.document()
        r = rng.random()
        if r < 0.02:
            self.data = rng.choice(INVALID_TEXTS)
        elif r < 0.035:
            self.data = rng.choice(NON_OBJECTS)
        elif r < 0.045:
            text = json_text(value).encode()
            self.data = text[:rng.randrange(len(text) + 1)]
        elif r < 0.06:
            self.data = None
            self.path = rng.choice(["missing.json", ".", "a\0b", "missing/dir/x.json"])
        else:
            self.data = json_text(value, ascii_only=rng.random() < 0.7).encode("utf-8")
        # A repeated "holdout" or "mutex_group" word reruns the parent's pipeline once per
        # repeat at every level; along a long chain that work grows as a power of the
        # chain's length in a build that lets such a chain load, so long chains get
        # texts without repeats.
        repeats = not gen.long_chain
        self.stage_texts = [DEFAULT_STAGES, gen_stage_text(rng, repeats)]
        if rng.random() < 0.3:
            self.stage_texts.append(gen_stage_text(rng, repeats))
        fields = list(dict.fromkeys(gen.bucket_fields))
        self.contexts = [gen_context_dict(rng, fields) for _ in range(rng.choice([2, 3, 3, 4]))]
        unknown = ["nope", rng.choice(["", "F1", members[0] if members else "x", "f1 "])]
        self.names = list(dict.fromkeys([n for n in names if isinstance(n, str)])) + unknown
        # None, every bucketing field of the document, and two that may match nothing
        self.idtypes = [None] + list(dict.fromkeys(fields + ["nope", "User_id"]))
        self.bucket_fields = fields
        self.sweep = 30
        self.arg_checks = rng.random() < 0.15

    def rng_pick(self, options, *salt):
        """One of `options` (or None), the same in every process for the same salt."""
        if not options:
            return None
        r = random.Random("%d/%r" % (self.index, salt))
        return options[r.randrange(len(options))] if r.random() < 0.7 else None

    def member_names(self):
        """The top-level member names of the written document."""
        if self.data is None:
            return []
        try:
            value = json.loads(self.data)
        except Exception:
            return []
        return list(value) if isinstance(value, dict) else []

    def sweep_contexts(self):
        """Contexts that hold every bucketing field of the document, with values that
        change from one to the next."""
        out = []
        for j in range(self.sweep):
            d, other = {}, {}
            for f in self.bucket_fields:
                if f in TEXT_KEYS:
                    d[f] = "s%d" % j
                elif f in BOOL_KEYS:
                    d[f] = bool(j & 1)
                elif f in NUMBER_VALUES:
                    d[f] = j * 7 - 50
                else:
                    other[f] = ["s%d" % j, j, j / 8, j % 2 == 0][j % 4]
            if other:
                d["other_fields"] = other
            out.append(d)
        return out


# ---------------------------------------------------------------------------
# Canonical records
# ---------------------------------------------------------------------------

def enc(value, sort_dicts=False):
    """A JSON-ready image of a Python value that keeps every distinction a caller can see:
    int against float against bool, dict key order, NaN and infinities."""
    if value is None or value is True or value is False:
        return value
    t = type(value)
    if t is int:
        return value
    if t is float:
        if math.isnan(value) or math.isinf(value):
            return {"float": repr(value)}
        return value
    if t is str:
        return value
    if t is list:
        return [enc(v, sort_dicts) for v in value]
    if t is tuple:
        return {"tuple": [enc(v, sort_dicts) for v in value]}
    if t is dict:
        items = [[enc(k), enc(v, sort_dicts)] for k, v in value.items()]
        if sort_dicts:
            items.sort(key=lambda kv: json.dumps(kv[0]))
        return {"dict": items}
    name = t.__qualname__
    if name == "Decision":
        return {"Decision": decision_attrs(value)}
    if name == "Feature":
        return {"Feature": {a: guarded(getattr, value, a) for a in FEATURE_ATTRS}}
    if name == "Selvex":
        return "<Selvex>"
    return {"object": "%s.%s" % (t.__module__, name)}


FEATURE_ATTRS = ["id", "version", "name", "bucket_val", "start_ts", "stop_ts", "owner", "emit_event"]
DECISION_ATTRS = ["variant_name", "feature_id", "feature_name", "feature_version", "value",
                  "value_type", "event_data"]


def decision_attrs(d):
    out = {a: guarded(getattr, d, a) for a in DECISION_ATTRS}
    out["value_is_kept"] = guarded(lambda: d.value is d.value)
    return out


def enc_exc(e, cause=True):
    t = type(e)
    out = {"exc": "%s.%s" % (t.__module__, t.__qualname__),
           "args": [enc(a, sort_dicts=True) for a in e.args]}
    if cause and e.__cause__ is not None:
        out["cause"] = enc_exc(e.__cause__, cause=False)
    return out


def guarded(fn, *args, **kwargs):
    """The encoded result of a call, or its exception."""
    try:
        return enc(fn(*args, **kwargs))
    except KeyboardInterrupt:
        raise
    except BaseException as e:  # the internal-failure exception derives from BaseException
        return enc_exc(e)


def encoded(fn):
    """Like guarded, for a function that returns an encoded value itself."""
    try:
        return fn()
    except KeyboardInterrupt:
        raise
    except BaseException as e:
        return enc_exc(e)


def attempt(fn, *args, **kwargs):
    try:
        return True, fn(*args, **kwargs)
    except KeyboardInterrupt:
        raise
    except BaseException as e:
        return False, e


# ---------------------------------------------------------------------------
# Normalisation of texts
# ---------------------------------------------------------------------------

# The event JSON inside a Decision's debug text, in the text debug form (quotes as \").
# Fields 5 (clock), 6 (event UUID) and 8 (correlation UUID) follow the field-name string;
# the pattern cannot match inside a JSON string, whose quotes would show as \\\".
_EVENT_CLOCK = re.compile(
    r'\},\\"5\\":\{\\"i64\\":(-?[0-9]+)\},\\"6\\":\{\\"str\\":\\"([0-9a-f-]{36})\\"\},'
    r'\\"8\\":\{\\"str\\":\\"([0-9a-f-]{36})\\"\}')
_UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
_ADDR = re.compile(r"Py\(0x[0-9a-f]+\)")


def norm_events(text, context_correlation):
    """Replace the clock and the random UUIDs of every event JSON; a correlation UUID that
    came from the context is kept, and a UUID that is not version 4 is left as it is."""

    def repl(m):
        event_uuid = "<uuid4>" if _UUID4.match(m.group(2)) else m.group(2)
        corr = m.group(3)
        if not context_correlation and _UUID4.match(corr):
            corr = "<uuid4>"
        return ('},\\"5\\":{\\"i64\\":<ts>},\\"6\\":{\\"str\\":\\"%s\\"},\\"8\\":{\\"str\\":\\"%s\\"}'
                % (event_uuid, corr))

    return _EVENT_CLOCK.sub(repl, text)


def norm_addr(text):
    return _ADDR.sub("Py(<addr>)", text)


def split_debug(text, sep):
    """Split a debug text at `sep` where it stands outside strings and brackets."""
    parts, depth, i, start, n = [], 0, 0, 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append(text[start:i])
            i += len(sep)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return parts


# Outputs that list hash-map entries in iteration order, which the interface leaves
# undefined: the other_fields entries of PyContext.inspect(), the entries of
# GetAllDecisionsRes.inspect(), the member lines of init's partial-load message and
# the variant names inside each override rule of get_experiment(). The baseline
# build repeats its own order in every process (a build compared with itself shows
# no difference), so they are compared as they are; --sort-unordered sorts them, for
# a build that changes its maps on purpose.
UNORDERED_TEXTS = {"context_other_fields", "all_decisions_inspect", "partial_message",
                   "override_rules"}


class Normaliser:
    def __init__(self, sort_unordered):
        self.sorting = set(UNORDERED_TEXTS) if sort_unordered else set()

    def experiment(self, value):
        """get_experiment()'s dict, with each override rule's names sorted when asked."""
        if "override_rules" not in self.sorting:
            return enc(value)
        return enc(sort_override_rules(value))

    def context_inspect(self, text):
        if "context_other_fields" not in self.sorting:
            return text
        # In the pretty layout every other_fields entry is one line: values are scalars.
        head = "    other_fields: Some(\n        {\n"
        at = text.find(head)
        if at < 0:
            return text
        body_start = at + len(head)
        body_end = text.find("\n        },\n", body_start - 1)
        if body_end < 0:
            return text
        lines = text[body_start:body_end].split("\n")
        return text[:body_start] + "\n".join(sorted(lines)) + text[body_end:]

    def all_decisions_inspect(self, text, correlation):
        text = norm_events(text, correlation)
        if "all_decisions_inspect" not in self.sorting:
            return text
        head = "err: None, decisions: Some({"
        if text.startswith(head) and text.endswith("})"):
            items = split_debug(text[len(head):-2], ", ")
            return head + ", ".join(sorted(items)) + "})"
        return text

    def partial_message(self, text, members):
        """Sort the member lines of an init partial-load message."""
        if "partial_message" not in self.sorting or not isinstance(text, str):
            return text
        at = text.find(" features failed to load: { ")
        if at < 0 or not text.endswith(" }."):
            return text
        start = at + len(" features failed to load: { ")
        body = text[start:-3]
        lines = parse_member_lines(body, members)
        if lines is None:
            return text
        return text[:start] + ", ".join(sorted(lines)) + text[-3:]


def sort_override_rules(value):
    if type(value) is dict:
        out = {}
        for k, v in value.items():
            if k == "overrides" and type(v) is list:
                v = [dict(sorted(rule.items())) if type(rule) is dict else rule for rule in v]
            out[k] = sort_override_rules(v)
        return out
    if type(value) is list:
        return [sort_override_rules(v) for v in value]
    return value


def parse_member_lines(body, members):
    """Split "'m': text, 'n': text" at the member names known from the document."""
    heads = sorted({"'%s': " % m for m in members}, key=len, reverse=True)
    budget = [2000]

    def walk(pos):
        budget[0] -= 1
        if budget[0] < 0:
            return None
        for h in heads:
            if not body.startswith(h, pos):
                continue
            cut = pos + len(h)
            while True:
                nxt = body.find(", '", cut)
                if nxt < 0:
                    return [body[pos:]]
                rest = walk(nxt + 2)
                if rest is not None:
                    return [body[pos:nxt]] + rest
                cut = nxt + 1
        return None

    return walk(0)


# ---------------------------------------------------------------------------
# Child: runs one batch against the module on PYTHONPATH
# ---------------------------------------------------------------------------

class Runner:
    def __init__(self, px, norm):
        self.px = px
        self.norm = norm

    def run(self, doc):
        px = self.px
        recs = []
        self.recs = recs
        if doc.data is not None:
            with open(doc.path, "wb") as f:
                f.write(doc.data)
        ctxs = []
        for i, d in enumerate(doc.contexts):
            ok, c = attempt(px.make_ctx, d)
            if not ok:
                self.rec("make_ctx#%d" % i, enc_exc(c))
                continue
            corr = d.get("correlation_id") if type(d) is not MyDict else dict.get(d, "correlation_id")
            valid = isinstance(corr, str) and corr != LONE_SURROGATE and parses_as_uuid(corr)
            self.rec("ctx#%d.err" % i, guarded(c.err))
            self.rec("ctx#%d.inspect" % i, guarded(lambda: self.norm.context_inspect(c.inspect())))
            ctxs.append((i, c, valid))
        selvex = self.run_selvex(doc, ctxs)
        for si, stages in enumerate(doc.stage_texts):
            self.run_init(doc, si, stages, ctxs)
        if selvex is not None:
            self.run_sweep(doc, selvex)
        if doc.arg_checks and ctxs:
            self.run_arg_checks(doc, ctxs[0][1])
        if doc.data is not None:
            os.unlink(doc.path)
        return recs

    def rec(self, label, value):
        self.recs.append([label, json.dumps(value, ensure_ascii=True)])

    # -- raising interface ---------------------------------------------------
    def run_selvex(self, doc, ctxs):
        px = self.px
        ok, s = attempt(px.Selvex, doc.path)
        if ok:
            self.rec("Selvex()", {"ok": enc(s)})
        else:
            self.rec("Selvex()", enc_exc(s))
            args = s.args
            if type(s).__name__ == "PartialLoadException" and len(args) == 3 and type(args[1]) is px.Selvex:
                s = args[1]
            else:
                return None
        for name in doc.names:
            self.rec("S.get_feature(%r)" % name, guarded(s.get_feature, name))
        for i, c, corr in ctxs:
            for name in doc.names:
                self.rec("S.choose(%r,ctx#%d)" % (name, i), guarded(s.choose, name, c))
                for getter in ("get_bool", "get_int", "get_float", "get_string", "get_map"):
                    self.rec("S.%s(%r,ctx#%d)" % (getter, name, i), guarded(getattr(s, getter), name, c))
            for it in doc.idtypes:
                ok, r = attempt(s.choose_all, c) if it is None else attempt(s.choose_all, c, it)
                self.rec("S.choose_all(ctx#%d,%r)" % (i, it), enc(r, sort_dicts=True) if ok else enc_exc(r))
            ok, r = attempt(s.all_values, c)
            self.rec("S.all_values(ctx#%d)" % i, enc(r, sort_dicts=True) if ok else enc_exc(r))
        return s

    def run_sweep(self, doc, s):
        """Many identifiers through bucketing: one compact record per identifier, so that
        bucket boundaries and the variant picked at each are reached often."""
        for j, d in enumerate(doc.sweep_contexts()):
            ok, c = attempt(self.px.make_ctx, d)
            if not ok:
                self.rec("sweep#%d" % j, enc_exc(c))
                continue
            out = []
            for name in doc.names:
                ok, r = attempt(s.choose, name, c)
                out.append([r.variant_name, r.event_data] if ok else type(r).__name__)
            self.rec("sweep#%d" % j, out)

    # -- result-object interface --------------------------------------------
    def pydecision(self, p, corr):
        return {
            "err": guarded(p.err),
            "decision": guarded(p.decision),
            "decision_dict": encoded(lambda: enc(p.decision_dict(), sort_dicts=True)),
            "value_dict": encoded(lambda: sorted_top(p.value_dict())),
            "events": guarded(p.events),
            "inspect": guarded(lambda: norm_events(p.inspect(), corr)),
        }

    def all_res(self, r, corr):
        def decisions():
            d = r.decisions()
            if type(d) is not dict:
                return enc(d)
            return {"dict": sorted([k, self.pydecision(v, corr) if type(v).__name__ == "PyDecision" else enc(v)]
                                   for k, v in d.items())}
        return {"err": guarded(r.err), "decisions": encoded(decisions),
                "inspect": guarded(lambda: self.norm.all_decisions_inspect(r.inspect(), corr))}

    def typed(self, r):
        val = (encoded(lambda: self.norm.experiment(r.val())) if type(r).__name__ == "GetExperimentRes"
               else guarded(r.val))
        return {"val": val, "err": guarded(r.err), "inspect": guarded(lambda: norm_addr(r.inspect())),
                "val_is_kept": guarded(lambda: r.val() is r.val())}

    def result(self, fn, args, shape, corr=False):
        ok, r = attempt(fn, *args)
        if not ok:
            return enc_exc(r)
        if shape == "decision":
            return self.pydecision(r, corr)
        if shape == "all":
            return self.all_res(r, corr)
        return self.typed(r)

    def run_init(self, doc, si, stages, ctxs):
        px = self.px
        tag = "I%d" % si
        ok, p = attempt(px.init, stages, doc.path)
        if not ok:
            self.rec("%s.init(%r)" % (tag, stages), enc_exc(p))
            return
        self.rec("%s.init(%r)" % (tag, stages), {"type": type(p).__name__})
        members = doc.member_names()
        self.rec(tag + ".err", guarded(lambda: self.norm.partial_message(p.err(), members)))
        names, use_ctxs = doc.names, ctxs
        if p.err() is not None and "Partially loaded" not in p.err():
            names, use_ctxs = doc.names[:1], ctxs[:1]   # no engine: every call is SelvexNotFound
        for name in names:
            self.rec("%s.get_experiment(%r)" % (tag, name), self.result(p.get_experiment, (name,), "typed"))
        for i, c, corr in use_ctxs:
            for name in names:
                self.rec("%s.choose(%r,ctx#%d)" % (tag, name, i),
                         self.result(p.choose, (name, c), "decision", corr))
                it = doc.rng_pick(doc.idtypes[1:], name, i, si)
                if it is not None:
                    self.rec("%s.choose(%r,ctx#%d,%r)" % (tag, name, i, it),
                             self.result(p.choose, (name, c, it), "decision", corr))
                for getter in ("get_bool", "get_int", "get_float", "get_string", "get_map"):
                    self.rec("%s.%s(%r,ctx#%d)" % (tag, getter, name, i),
                             self.result(getattr(p, getter), (name, c), "typed"))
            for it in doc.idtypes:
                args = (c,) if it is None else (c, it)
                self.rec("%s.choose_all(ctx#%d,%r)" % (tag, i, it), self.result(p.choose_all, args, "all", corr))
            self.rec("%s.get_all_values(ctx#%d)" % (tag, i), self.result(p.get_all_values, (c,), "all", corr))

    # -- argument errors -----------------------------------------------------
    def run_arg_checks(self, doc, ctx):
        px = self.px
        ok, s = attempt(px.Selvex, doc.path)
        if not ok:
            s = s.args[1] if len(s.args) == 3 else None
        ok, p = attempt(px.init, DEFAULT_STAGES, doc.path)
        p = p if ok else None
        name = doc.names[0]
        checks = [
            ("make_ctx([])", lambda: px.make_ctx([])),
            ("make_ctx()", lambda: px.make_ctx()),
            ("make_ctx({},{})", lambda: px.make_ctx({}, {})),
            ("make_ctx(ctx=)", lambda: px.make_ctx(ctx={})),
            ("make_ctx({},ctx_dict=)", lambda: px.make_ctx({}, ctx_dict={})),
            ("make_ctx(ctx_dict=)", lambda: px.make_ctx(ctx_dict={}).err()),
            ("version()", lambda: px.version()),
            ("version(1)", lambda: px.version(1)),
            ("Selvex(5)", lambda: px.Selvex(5)),
            ("Selvex(b)", lambda: px.Selvex(doc.path.encode())),
            ("init(5,p)", lambda: px.init(5, doc.path)),
            ("init(s,None)", lambda: px.init(DEFAULT_STAGES, None)),
            ("init(5,None)", lambda: px.init(5, None)),
            ("init(s)", lambda: px.init(DEFAULT_STAGES)),
            ("init(kw)", lambda: px.init(filename=doc.path, decisionmakers=DEFAULT_STAGES).err()),
            ("PyContext()", lambda: type(ctx)()),
        ]
        if s is not None:
            checks += [
                ("S.choose(5,ctx)", lambda: s.choose(5, ctx)),
                ("S.choose(n,{})", lambda: s.choose(name, {})),
                ("S.choose(n,ctx,it)", lambda: s.choose(name, ctx, "user_id")),
                ("S.choose(n,ctx,identifier_type=)", lambda: s.choose(name, ctx, identifier_type="user_id")),
                ("S.choose(feature_name=,ctx=)", lambda: enc(s.choose(feature_name=name, ctx=ctx))),
                ("S.choose_all(ctx,5)", lambda: s.choose_all(ctx, 5)),
                ("S.choose_all()", lambda: s.choose_all()),
                ("S.get_int(n)", lambda: s.get_int(name)),
                ("S.get_map(MyStr)", lambda: s.get_map(MyStr(name), ctx)),
                ("S.get_feature(None)", lambda: s.get_feature(None)),
                ("S.all_values(ctx,ctx)", lambda: s.all_values(ctx, ctx)),
                ("Selvex.choose(ctx,..)", lambda: px.Selvex.choose(ctx, name, ctx)),
                ("S.attr=", lambda: setattr(s, "x", 1)),
            ]
        if p is not None:
            checks += [
                ("P.choose(n,ctx,5)", lambda: p.choose(name, ctx, 5)),
                ("P.choose(n,ctx,None)", lambda: p.choose(name, ctx, None).err()),
                ("P.choose(n)", lambda: p.choose(name)),
                ("P.choose_all(ctx,it,x)", lambda: p.choose_all(ctx, "user_id", 1)),
                ("P.get_bool(n,5)", lambda: p.get_bool(name, 5)),
                ("P.get_experiment(5)", lambda: p.get_experiment(5)),
                ("P.get_all_values(ctx=5)", lambda: p.get_all_values(ctx=5)),
                ("P.err(1)", lambda: p.err(1)),
                ("P.get_string(x=)", lambda: p.get_string(name, ctx, x=1)),
                ("P.get_float(n,ctx,ctx=)", lambda: p.get_float(name, ctx, ctx=ctx)),
                ("P.choose(LONE)", lambda: p.choose(LONE_SURROGATE, ctx)),
                ("PySelvex()", lambda: type(p)()),
            ]
        for label, fn in checks:
            self.rec("args:" + label, guarded(fn))


def sorted_top(d):
    """A dict whose own key order is not defined: sorted keys, values as they are."""
    if type(d) is not dict:
        return enc(d)
    return {"dict": sorted([k, enc(v)] for k, v in d.items())}


def module_facts(px):
    facts = {"version": guarded(px.version), "__all__": enc(getattr(px, "__all__", None)),
             "__doc__": enc(px.__doc__)}
    for name in ["SelvexException", "SelvexInitException", "PartialLoadException",
                 "FeatureNotFoundException", "ValueTypeMismatchException"]:
        t = getattr(px, name, None)
        if isinstance(t, type):
            facts[name] = [t.__module__, t.__name__, t.__doc__, [b.__name__ for b in t.__mro__]]
    facts["Selvex"] = [px.Selvex.__module__, px.Selvex.__qualname__, px.Selvex.__doc__]
    return facts


def child_main(args):
    import pyselvex as px
    want = os.path.realpath(args.module_dir)
    got = os.path.realpath(os.path.dirname(px.__file__))
    if got != want:
        sys.stderr.write("imported pyselvex from %s, expected %s\n" % (got, want))
        return 2
    norm = Normaliser(args.sort_unordered)
    runner = Runner(px, norm)
    out = sys.stdout
    out.write(json.dumps(["module", [["facts", json.dumps(module_facts(px))]]]) + "\n")
    for index in range(args.start, args.end):
        t0 = time.time()
        doc = Doc(args.seed, index)
        recs = runner.run(doc)
        out.write(json.dumps([index, recs, round(time.time() - t0, 3)]) + "\n")
        out.flush()   # a crash then shows which document was running
    return 0


# ---------------------------------------------------------------------------
# Parent: runs the batches and compares
# ---------------------------------------------------------------------------

def run_child(module_dir, seed, start, end, sort_unordered, timeout):
    env = dict(os.environ)
    env["PYTHONPATH"] = module_dir
    env.pop("PYTHONSTARTUP", None)
    cmd = [sys.executable, "-s", os.path.abspath(__file__), "--child", "--seed", str(seed),
           "--start", str(start), "--end", str(end), "--module-dir", module_dir]
    if sort_unordered:
        cmd.append("--sort-unordered")
    with tempfile.TemporaryDirectory(prefix="corpus_") as work:
        try:
            proc = subprocess.run(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, -999, "timed out after %ss" % timeout
    return proc.stdout.decode("utf-8", "replace"), proc.returncode, proc.stderr.decode("utf-8", "replace")


def parse_stream(text, seconds):
    """The records of each document of one child's output; `seconds` receives the time
    each document took, which is not compared."""
    docs = {}
    for line in text.splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            break
        docs[item[0]] = item[1]
        if len(item) > 2:
            seconds[item[0]] = max(seconds.get(item[0], 0.0), item[2])
    return docs


_ANON = [(re.compile(r"`[^`]*`"), "`_`"), (re.compile(r'\\"(?:[^"\\]|\\.)*?\\"'), '"_"'),
         (re.compile(r'"(?:[^"\\]|\\.)*"'), '"_"'), (re.compile(r"[0-9]+"), "N")]


def anonymise(text):
    """An error text with its names and numbers blanked, to count texts by kind."""
    for pattern, repl in _ANON:
        text = pattern.sub(repl, text)
    return text[:110]


def collect_stats(docs, counts):
    """Count, over one side's records, the outcomes that the corpus reached."""
    for key, recs in docs.items():
        if key == "module":
            continue
        counts["documents"] += 1
        for label, text in recs:
            kind = call_kind(label)
            value = json.loads(text)
            if isinstance(value, dict) and "exc" in value:
                counts["exception %s: %s" % (value["exc"].split(".")[-1],
                                             anonymise(str(value["args"][0]) if value["args"] else ""))] += 1
                if value["exc"].endswith("PartialLoadException") and len(value["args"]) == 3:
                    for _, member_error in value["args"][2]["dict"]:
                        counts["member error: " + anonymise(member_error)] += 1
            elif kind == "S.choose" and isinstance(value, dict) and "Decision" in value:
                d = value["Decision"]
                counts["S.choose decision %s" % ("with variant" if d["variant_name"] is not None
                                                 else "without variant")] += 1
                for e in d["event_data"] if isinstance(d["event_data"], list) else []:
                    counts["exposure kind %s" % e.split("::::")[0]] += 1
            elif kind.endswith(".err") and re.match(r"I\d", kind):
                counts["init: " + ("no error" if value is None else anonymise(re.sub(r": \{.*", "", value)))] += 1
            elif kind.endswith(".choose") and isinstance(value, dict) and isinstance(value.get("err"), str):
                counts["PyDecision err: " + anonymise(value["err"])] += 1
            elif label.startswith("ctx") and label.endswith(".err") and value:
                for line in value.split("\n"):
                    counts["make_ctx line: " + line] += 1


def print_stats(counts):
    print("coverage (OLD side):")
    for key in sorted(counts, key=lambda k: (k.split(" ")[0], -counts[k], k)):
        print("  %8d  %s" % (counts[key], key))


def compare_batch(old_dir, new_dir, seed, start, end, sort_unordered, timeout, stats):
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        fo = pool.submit(run_child, old_dir, seed, start, end, sort_unordered, timeout)
        fn = pool.submit(run_child, new_dir, seed, start, end, sort_unordered, timeout)
        (out_o, rc_o, err_o), (out_n, rc_n, err_n) = fo.result(), fn.result()
    diffs, problems, records, seconds = [], [], 0, {}
    old = parse_stream(out_o or "", seconds)
    new = parse_stream(out_n or "", seconds)
    for side, rc, err, got in (("OLD", rc_o, err_o, old), ("NEW", rc_n, err_n, new)):
        if rc != 0:
            running = next((i for i in range(start, end) if i not in got), None)
            problems.append("%s child for documents %d..%d exited with %s%s: %s" % (
                side, start, end - 1, rc, "" if running is None else " while running document %d" % running,
                err[-2000:]))
    for key in ["module"] + list(range(start, end)):
        a, b = old.get(key), new.get(key)
        if a is None or b is None:
            if a is not b:
                diffs.append((key, "<document record>", "missing" if a is None else "%d records" % len(a),
                              "missing" if b is None else "%d records" % len(b)))
            continue
        records += max(len(a), len(b))
        if a == b:
            continue
        for i in range(max(len(a), len(b))):
            ra = a[i] if i < len(a) else None
            rb = b[i] if i < len(b) else None
            if ra == rb:
                continue
            if ra is None or rb is None or ra[0] != rb[0]:
                diffs.append((key, "record %d: %s / %s" % (i, ra and ra[0], rb and rb[0]),
                              ra and ra[1], rb and rb[1]))
                break   # the call lists diverge; later records would only repeat it
            diffs.append((key, ra[0], ra[1], rb[1]))
    counts = None
    if stats:
        import collections
        counts = collections.Counter()
        collect_stats(old, counts)
    slowest = sorted(seconds.items(), key=lambda kv: -kv[1])[:3]
    return records, diffs, problems, counts, slowest


def first_difference(a, b):
    if a is None or b is None:
        return 0
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n


def show(text, at, width):
    if text is None:
        return "None"
    lo = max(0, at - width // 3)
    return ("..." if lo else "") + text[lo:lo + width] + ("..." if lo + width < len(text) else "")


def call_kind(label):
    return re.sub(r"\(.*", "", label).split("#")[0]


def parent_main(args):
    old_dir, new_dir = os.path.abspath(args.old_dir), os.path.abspath(args.new_dir)
    for d in (old_dir, new_dir):
        if not os.path.isfile(os.path.join(d, "pyselvex.abi3.so")):
            sys.stderr.write("%s holds no pyselvex.abi3.so\n" % d)
            return 2
    t0 = time.time()
    batches = [(s, min(s + args.batch, args.count)) for s in range(0, args.count, args.batch)]
    all_diffs, problems, records, slowest = [], [], 0, []
    import collections
    stats = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(compare_batch, old_dir, new_dir, args.seed, s, e, args.sort_unordered,
                               args.timeout, args.stats)
                   for s, e in batches]
        for f in futures:
            n, diffs, probs, counts, slow = f.result()
            slowest += slow
            if counts is not None:
                stats.update(counts)
            records += n
            all_diffs += diffs
            problems += probs
    elapsed = time.time() - t0
    order = lambda d: -1 if d == "module" else d
    all_diffs.sort(key=lambda d: order(d[0]))
    for p in problems:
        print("PROBLEM:", p)
    # the first difference, then the first one of every other kind of call
    shown, kinds_shown = [], set()
    for d in all_diffs:
        kind = call_kind(d[1])
        if not shown or kind not in kinds_shown:
            shown.append(d)
            kinds_shown.add(kind)
        if len(shown) >= args.show:
            break
    for doc, label, a, b in shown:
        at = first_difference(a, b)
        print("difference in document %s, call %s" % (doc, label))
        print("  old: %s" % show(a, at, args.width))
        print("  new: %s" % show(b, at, args.width))
        if doc != "module":
            print("  reproduce: %s --seed %s --dump %s" % (sys.argv[0], args.seed, doc))
    if args.stats:
        print_stats(stats)
    docs_with_diffs = sorted({d[0] for d in all_diffs}, key=order)
    kinds = {}
    for d in all_diffs:
        kinds[call_kind(d[1])] = kinds.get(call_kind(d[1]), 0) + 1
    print("old: %s\nnew: %s" % (old_dir, new_dir))
    print("compared %d documents (%d records) in %d batches, %.1fs" % (args.count, records, len(batches), elapsed))
    slowest.sort(key=lambda kv: -kv[1])
    if slowest:
        print("slowest documents: %s" % ", ".join("%d (%.2fs)" % kv for kv in slowest[:3]))
    if all_diffs or problems:
        print("DIFFERENCES: %d records in %d documents%s" % (
            len(all_diffs), len(docs_with_diffs),
            "" if not kinds else "; by call: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
        if docs_with_diffs:
            print("documents: %s%s" % (" ".join(str(d) for d in docs_with_diffs[:40]),
                                       " ..." if len(docs_with_diffs) > 40 else ""))
        return 1
    print("no differences")
    return 0


def dump_main(args):
    doc = Doc(args.seed, args.dump)
    print("document %d of seed %s" % (args.dump, args.seed))
    print("path: %r" % doc.path)
    if doc.data is None:
        print("(no file is written)")
    else:
        try:
            print(json.dumps(json.loads(doc.data), indent=2, ensure_ascii=False))
        except Exception:
            print("raw bytes: %r" % doc.data)
    print("decision-maker texts: %r" % doc.stage_texts)
    for i, c in enumerate(doc.contexts):
        print("ctx#%d: %r" % (i, c))
    print("names: %r" % doc.names)
    print("identifier types: %r" % doc.idtypes)
    sweep = doc.sweep_contexts()
    if sweep:
        print("sweep#0..%d: %r, %r, ..." % (len(sweep) - 1, sweep[0], sweep[1]))
    if args.write:
        with open(args.write, "wb") as f:
            f.write(doc.data or b"")
        print("configuration written to %s" % args.write)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", default="1")
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=200, help="documents per child process")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                    help="batches run at once (each runs two children)")
    ap.add_argument("--show", type=int, default=8, help="differences printed")
    ap.add_argument("--width", type=int, default=240, help="characters shown of each side")
    ap.add_argument("--timeout", type=int, default=1800, help="seconds per child")
    ap.add_argument("--sort-unordered", action="store_true",
                    help="sort the entries of texts that follow a hash map's order")
    ap.add_argument("--stats", action="store_true", help="print what the documents reached")
    ap.add_argument("--dump", type=int, help="print one document and its inputs, then stop")
    ap.add_argument("--write", help="with --dump: also write the configuration file here")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--end", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--module-dir", help=argparse.SUPPRESS)
    ap.add_argument("old_dir", nargs="?")
    ap.add_argument("new_dir", nargs="?")
    args = ap.parse_args()
    if args.child:
        return child_main(args)
    if args.dump is not None:
        return dump_main(args)
    if not args.old_dir or not args.new_dir:
        ap.error("OLD_DIR and NEW_DIR are required")
    return parent_main(args)


if __name__ == "__main__":
    sys.exit(main())
