"""Times what a request pays in pyselvex against two yardsticks measured in
the same run: one hashlib SHA-1 of a 44-byte text (a little more than the
text a decision hashes), and a plain-Python implementation of the same
decision. It times a decision alone and with an exposure, make_ctx (which
every request pays before it decides anything) and the two together,
choose_all over 1,000 experiments against 1,000 single decisions, and the
resident memory a load of 100,000 features leaves against its live heap.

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
# The yardstick's text: 44 bytes, the size of a hashed text with a longer
# identifier (a UUID, say) or feature name.
YARDSTICK_TEXT = b"7.checkout_button_color.2u-18424c3f-9a1e-a7b"
assert len(YARDSTICK_TEXT) == 44
# The three fields a typical request sets.
SMALL_CONTEXT = {"user_id": "u-1842", "country_code": "US", "build_number": 512}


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


def many_experiments(count):
    """`count` experiments like EXPERIMENT (no exposures), named exp_000000..."""
    config = {}
    for i in range(count):
        name = f"exp_{i:06d}"
        config[name] = dict(EXPERIMENT, id=1000 + i, name=name)
    return config


def write_config(tmpdir, name, config):
    path = os.path.join(tmpdir, name)
    with open(path, "w") as f:
        json.dump(config, f)
    return path


def kilobytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def load_memory(tmpdir, count):
    """(resident KiB the loaded engine adds, live-heap KiB it adds, seconds of the
    load) for a file of `count` dynamic configurations, measured in a child so
    that nothing else of this run sits in its heap."""
    import subprocess
    path = write_config(tmpdir, "memory.json", many_experiments(count))
    child = f"""
import ctypes, sys, time
sys.path[:0] = {sys.path!r}
import pyselvex
libc = ctypes.CDLL("libc.so.6")
class Info(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]
libc.mallinfo2.restype = Info
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
def live():
    info = libc.mallinfo2()
    return (info.uordblks + info.hblkhd) // 1024
rss0, live0 = rss(), live()
start = time.perf_counter()
engine = pyselvex.Selvex({path!r})
took = time.perf_counter() - start
print(rss() - rss0, live() - live0, took)
"""
    result = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"the load in a child failed:\n{result.stderr}")
    out = result.stdout.split()
    return int(out[0]), int(out[1]), float(out[2])


def main():
    number = int(os.environ.get("BENCH_NUMBER", "100000"))
    with tempfile.TemporaryDirectory() as tmpdir:
        quiet, emitting = load(tmpdir, False), load(tmpdir, True)
        many = pyselvex.Selvex(write_config(tmpdir, "many.json", many_experiments(1000)))
        rss_kib, live_kib, load_s = load_memory(tmpdir, 100000)
    names = sorted(many_experiments(1000))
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
          "version": pyselvex.version, "yardstick": YARDSTICK_TEXT, "small": SMALL_CONTEXT,
          "many": many, "names": names}
    if len(many.choose_all(ctx)) != 1000:
        sys.exit("choose_all did not decide the 1,000 experiments")
    cases = [
        ("hashlib.sha1(44 bytes).digest()", "sha1(yardstick).digest()", 1),
        ("Selvex.choose, emit_event off", "quiet.choose('button_color', ctx)", 1),
        ("Selvex.choose, emit_event on", "emitting.choose('button_color', ctx)", 0.25),
        ("plain-Python decision", "plain_choose(features, 'button_color', context)", 0.25),
        ("make_ctx, five fields", "make_ctx(context)", 1),
        ("make_ctx, 20 other_fields", "make_ctx(wide)", 0.25),
        ("make_ctx, three fields", "make_ctx(small)", 1),
        ("make_ctx(3) + Selvex.choose", "quiet.choose('button_color', make_ctx(small))", 1),
        ("choose_all over 1,000", "many.choose_all(ctx)", 0.002),
        ("1,000 x Selvex.choose", "for n in names: many.choose(n, ctx)", 0.002),
        ("pyselvex.version() (call floor)", "version()", 1),
    ]
    timings = measure(cases, ns, number)
    rows = [(label, timings[label]) for label, _, _ in cases]
    sha, off, on, plain = (r[1] for r in rows[:4])
    both = timings["make_ctx(3) + Selvex.choose"]
    all_1000, singles_1000 = timings["choose_all over 1,000"], timings["1,000 x Selvex.choose"]

    print(f"pyselvex {pyselvex.version()} on Python {sys.version.split()[0]}; "
          f"hashed text {HASHED_TEXT.decode()!r}; variant {ours.variant_name!r}")
    for label, value in rows:
        print(f"  {label:<38} {value:10.1f} ns/call")
    print(f"  load of 100,000 features           {load_s * 1000:8.1f} ms, "
          f"resident +{rss_kib / 1024:.1f} MiB, live heap +{live_kib / 1024:.1f} MiB")
    ratios = [
        ("make_ctx(3) + choose / hashlib", both / sha, 1.0, "<="),
        ("plain Python / (make_ctx(3) + choose)", plain / both, 4.0, ">="),
        ("choose emit on / emit off", on / off, 1.5, "<="),
        ("choose_all 1,000 / 1,000 choose", all_1000 / singles_1000, 1.3, "<="),
        ("resident / live heap after a load", rss_kib / max(live_kib, 1), 1.5, "<="),
    ]
    failed = False
    for label, ratio, target, op in ratios:
        ok = ratio <= target if op == "<=" else ratio >= target
        failed |= not ok
        print(f"  {label:<38} {ratio:8.2f}x   target {op} {target:.1f}x  {'ok' if ok else 'MISSED'}")
    return 1 if failed and os.environ.get("BENCH_STRICT") else 0


if __name__ == "__main__":
    sys.exit(main())
