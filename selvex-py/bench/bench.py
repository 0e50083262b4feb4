"""Times one decision through pyselvex against two yardsticks measured in
the same run: one hashlib SHA-1 of the very text the decision hashes, and a
plain-Python implementation of the same decision. It also times make_ctx,
with and without an other_fields map, which every request pays before it
decides anything.

Run with `make bench` (which sets PYTHONPATH to the built module), or:
    PYTHONPATH=build/python python3 selvex-py/bench/bench.py

Every figure is the best of several interleaved rounds, in nanoseconds per call, with the
cost of the timing loop itself (an empty statement) taken off.
"""

import hashlib
import json
import os
import sys
import tempfile
import timeit

import pyselvex

# The experiment decided in every measurement: targeting on two request
# fields, then bucketing by user_id into three variants.
EXPERIMENT = {
    "id": 7, "name": "button_color", "enabled": True, "version": "4",
    "owner": "checkout", "type": "range_variant", "emit_event": False,
    "start_ts": 1735689600, "stop_ts": 1767225600,
    "experiment": {
        "experiment_version": 4, "shuffle_version": 2, "bucket_val": "user_id",
        "targeting": {"ALL": [
            {"EQ": {"field": "country_code", "values": ["US", "CA", "GB"]}},
            {"GE": {"field": "build_number", "value": 400}},
        ]},
        "variants": [
            {"name": "control", "range_start": 0.0, "range_end": 0.34},
            {"name": "blue", "range_start": 0.34, "range_end": 0.67},
            {"name": "green", "range_start": 0.67, "range_end": 1.0},
        ],
    },
}
CONTEXT = {"user_id": "u-1842", "country_code": "US", "build_number": 512,
           "app_name": "shop-web", "locale": "en_US"}
# A request with extra fields, for the cost of building its other_fields map.
WIDE_CONTEXT = dict(CONTEXT, other_fields={f"field_{i}": i for i in range(20)})
HASHED_TEXT = b"7.button_color.2u-1842"


# ---- the same decision in plain Python ------------------------------------
# Dict lookups, the targeting test, hashlib SHA-1 and the range search, with
# the features held the way a straightforward Python library would hold them.

def _thousandths(x):
    return int(x * 1000 + 1e-9)


def plain_features(config):
    features = {}
    for record in config.values():
        inner = record["experiment"]
        features[record["name"]] = {
            "id": record["id"], "name": record["name"], "enabled": record["enabled"],
            "version": inner["experiment_version"], "emit_event": record["emit_event"],
            "shuffle_version": inner.get("shuffle_version", 0),
            "bucket_val": inner["bucket_val"], "targeting": inner.get("targeting"),
            "variants": [(v["name"], _thousandths(v["range_start"]), _thousandths(v["range_end"]))
                         for v in inner["variants"]],
        }
    return features


def plain_targeting(expr, ctx):
    # True, False or None (undecided), for the operators the benchmark uses.
    (op, arg), = expr.items()
    if op == "ALL":
        return all(plain_targeting(e, ctx) is True for e in arg)
    if op == "EQ":
        value = ctx.get(arg["field"])
        if value is None:
            return None
        if "values" in arg:
            return value in arg["values"]
        return value == arg["value"]
    if op == "GE":
        value = ctx.get(arg["field"])
        if value is None:
            return None
        return float(value) >= arg["value"]
    raise ValueError(op)


def plain_choose(features, name, ctx):
    feature = features.get(name)
    if feature is None:
        raise KeyError(name)
    decision = {"feature_id": feature["id"], "feature_name": name,
                "feature_version": feature["version"], "variant_name": None,
                "value": None, "value_type": None, "event_data": []}
    if not feature["enabled"]:
        return decision
    targeting = feature["targeting"]
    if targeting is not None and plain_targeting(targeting, ctx) is not True:
        return decision
    identifier = ctx.get(feature["bucket_val"])
    if identifier is None:
        raise KeyError(feature["bucket_val"])
    text = f"{feature['id']}.{name}.{feature['shuffle_version']}{identifier}"
    bucket = int.from_bytes(hashlib.sha1(text.encode()).digest(), "big") % 1000
    for variant, start, end in feature["variants"]:
        if start <= bucket < end:
            decision["variant_name"] = variant
            break
    return decision


# ---- measuring -------------------------------------------------------------

def measure(cases, namespace, number, rounds=9):
    """ns per call for each (label, stmt, number_scale) case. The cases are
    timed in interleaved rounds and each keeps its best round, so that load
    from elsewhere on the machine hits all of them alike."""
    timers = [(label, timeit.Timer(stmt, globals=namespace), max(int(number * scale), 1))
              for label, stmt, scale in cases]
    empty = timeit.Timer("pass", globals=namespace)
    best = {label: float("inf") for label, _, _ in cases}
    loop = float("inf")
    for _ in range(rounds):
        loop = min(loop, empty.timeit(number) / number)
        for label, timer, n in timers:
            best[label] = min(best[label], timer.timeit(n) / n)
    return {label: max(t - loop, 0.0) * 1e9 for label, t in best.items()}


def load(tmpdir, emit_event):
    record = dict(EXPERIMENT, emit_event=emit_event)
    path = os.path.join(tmpdir, f"bench_emit_{int(emit_event)}.json")
    with open(path, "w") as f:
        json.dump({"button_color": record}, f)
    return pyselvex.Selvex(path)


def main():
    number = int(os.environ.get("BENCH_NUMBER", "100000"))
    with tempfile.TemporaryDirectory() as tmpdir:
        quiet, emitting = load(tmpdir, False), load(tmpdir, True)
    ctx = pyselvex.make_ctx(CONTEXT)
    features = plain_features({"button_color": EXPERIMENT})

    # The three must agree before their speed means anything.
    ours = quiet.choose("button_color", ctx)
    theirs = plain_choose(features, "button_color", CONTEXT)
    if ours.variant_name != theirs["variant_name"]:
        sys.exit(f"disagreement: pyselvex {ours.variant_name!r}, plain Python {theirs['variant_name']!r}")
    if len(emitting.choose("button_color", ctx).event_data) != 1:
        sys.exit("the emitting experiment wrote no exposure")

    ns = {"quiet": quiet, "emitting": emitting, "ctx": ctx, "sha1": hashlib.sha1,
          "text": HASHED_TEXT, "plain_choose": plain_choose, "features": features,
          "context": CONTEXT, "wide": WIDE_CONTEXT, "make_ctx": pyselvex.make_ctx,
          "version": pyselvex.version}
    cases = [
        ("hashlib.sha1(text).digest()", "sha1(text).digest()", 1),
        ("Selvex.choose, emit_event off", "quiet.choose('button_color', ctx)", 1),
        ("Selvex.choose, emit_event on", "emitting.choose('button_color', ctx)", 0.25),
        ("plain-Python decision", "plain_choose(features, 'button_color', context)", 0.25),
        ("make_ctx, five fields", "make_ctx(context)", 1),
        ("make_ctx, 20 other_fields", "make_ctx(wide)", 0.25),
        ("pyselvex.version() (call floor)", "version()", 1),
    ]
    timings = measure(cases, ns, number)
    rows = [(label, timings[label]) for label, _, _ in cases]
    sha, off, on, plain = (r[1] for r in rows[:4])

    print(f"pyselvex {pyselvex.version()} on Python {sys.version.split()[0]}; "
          f"hashed text {HASHED_TEXT.decode()!r}; variant {ours.variant_name!r}")
    for label, value in rows:
        print(f"  {label:<34} {value:8.1f} ns/call")
    ratios = [
        ("choose (emit off) / hashlib", off / sha, 1.0, "<="),
        ("choose (emit on)  / hashlib", on / sha, 3.0, "<="),
        ("plain Python / choose (emit off)", plain / off, 5.0, ">="),
    ]
    failed = False
    for label, ratio, target, op in ratios:
        ok = ratio <= target if op == "<=" else ratio >= target
        failed |= not ok
        print(f"  {label:<34} {ratio:8.2f}x   target {op} {target:.1f}x  {'ok' if ok else 'MISSED'}")
    return 1 if failed and os.environ.get("BENCH_STRICT") else 0


if __name__ == "__main__":
    sys.exit(main())
