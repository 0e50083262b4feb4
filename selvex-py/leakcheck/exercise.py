"""Calls every function, method and attribute of pyselvex, and every error
path, ROUNDS times (first argument, default 200), so that a leak per call
shows as memory lost in proportion to the rounds.

`make leakcheck` runs it under valgrind's memcheck with PYTHONMALLOC=malloc,
so that every Python object is a block valgrind follows.
"""
import gc
import json
import os
import sys
import tempfile

import pyselvex
from pyselvex import (FeatureNotFoundException, PartialLoadException, Selvex, SelvexException,
                      SelvexInitException, ValueTypeMismatchException, init, make_ctx)

ALL_STAGES = "darkmode overrides targeting holdout mutex_group fractional_availability value"


def experiment(fid, name, bucket_val, **extra):
    record = {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "o",
              "type": "range_variant",
              "experiment": {"experiment_version": 3, "shuffle_version": 1, "bucket_val": bucket_val,
                             "variants": [{"name": "a", "range_start": 0, "range_end": 0.5},
                                          {"name": "holdout", "range_start": 0.5, "range_end": 1}]}}
    record["experiment"].update(extra.pop("inner", {}))
    record.update(extra)
    return record


def dynamic(fid, name, value):
    return {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "o",
            "type": "dynamic_config", "value": value, "experiment": {"experiment_version": 2}}


CONFIG = {
    "$override_groups": {"value": {"qa": {"name": "qa", "values": ["u-qa"], "field": "user_id"}}},
    "hold": experiment(1, "hold", "user_id", emit_event=True),
    "exp": experiment(2, "exp", "user_id", emit_event=True, parent_hg_name="hold",
                      inner={"overrides": [{"a": {"EQ": {"field": "user_id", "value": "qa"}}}],
                             "targeting": {"ANY": [{"GE": {"field": "build_number", "value": 1}},
                                                   {"NE": {"field": "locale", "value": "fr"}}]}}),
    "by_device": experiment(3, "by_device", "device_id"),
    "by_plan": experiment(4, "by_plan", "plan"),
    "b": dynamic(10, "b", True), "i": dynamic(11, "i", -7), "big": dynamic(12, "big", 2**63),
    "f": dynamic(13, "f", 2.5), "s": dynamic(14, "s", "text"),
    "m": dynamic(15, "m", {"k": [1, 2.5, None, "x", {"n": True}]}), "z": dynamic(16, "z", None),
}
PARTIAL = dict(CONFIG, broken={"id": "not a number"})


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write(text)
    return path


def expect(error_type, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error_type as error:
        return error
    raise AssertionError(f"{call} did not raise {error_type.__name__}")


def contexts():
    yield make_ctx({"user_id": "u-1", "device_id": "d-1", "locale": "en", "country_code": "US",
                    "canonical_url": "/x", "subquorl_id": "q", "ad_account_id": "a",
                    "business_id": "b", "origin_service": "web", "user_is_employee": False,
                    "logged_in": True, "app_name": "app", "build_number": 12,
                    "oauth_client_id": "c", "cookie_created_timestamp": 2**40,
                    "correlation_id": "0f0c2b59-0567-78eb-0d23-4c320971b351",
                    "other_fields": {"plan": "pro", "n": 5, "neg": -5, "f": 1.5, "t": True,
                                     "none": None, "huge": 2**70, "bad": [1]}})
    yield make_ctx({"user_id": "u-qa"})
    # Every key mistyped: each adds an error line.
    yield make_ctx({"user_id": 5, "logged_in": "yes", "build_number": "12",
                    "cookie_created_timestamp": 2**70, "other_fields": []})
    yield make_ctx({})


def raising_interface(selvex, ctx):
    decision = selvex.choose("exp", ctx)
    (decision.variant_name, decision.feature_id, decision.feature_name, decision.feature_version,
     decision.value, decision.value_type, decision.event_data)
    selvex.choose_all(ctx)
    selvex.choose_all(ctx, identifier_type="device_id")
    selvex.choose_all(ctx, identifier_type="plan")
    selvex.all_values(ctx)
    for getter, name in [("get_bool", "b"), ("get_int", "i"), ("get_float", "f"),
                         ("get_string", "s"), ("get_map", "m")]:
        getattr(selvex, getter)(name, ctx)
        expect(ValueTypeMismatchException, getattr(selvex, getter), "z", ctx)
        expect(FeatureNotFoundException, getattr(selvex, getter), "nope", ctx)
    expect(SelvexException, selvex.get_int, "big", ctx)
    expect(FeatureNotFoundException, selvex.choose, "nope", ctx)
    try:
        selvex.choose("by_device", ctx)
    except SelvexException:
        pass
    feature = selvex.get_feature("exp")
    (feature.id, feature.version, feature.name, feature.bucket_val, feature.start_ts,
     feature.stop_ts, feature.owner, feature.emit_event)
    expect(FeatureNotFoundException, selvex.get_feature, "nope")
    expect(TypeError, selvex.choose, "exp", {})
    expect(TypeError, selvex.choose, 5, ctx)
    expect(TypeError, selvex.choose, "exp", ctx, "user_id")
    expect(TypeError, selvex.choose_all, ctx, nope=1)


def result_interface(px, ctx):
    px.err()
    decision = px.choose("exp", ctx)
    for call in (decision.err, decision.decision, decision.decision_dict, decision.value_dict,
                 decision.events, decision.inspect):
        call()
    px.choose("exp", ctx, "device_id").inspect()
    px.choose("nope", ctx, identifier_type=None).err()
    px.choose("i", ctx, "user_id").err()
    for res in (px.choose_all(ctx), px.choose_all(ctx, "plan"), px.get_all_values(ctx)):
        res.err()
        res.decisions()
        res.inspect()
    for getter in ("get_bool", "get_int", "get_float", "get_string", "get_map"):
        for name in ("b", "i", "big", "f", "s", "m", "z", "exp", "nope"):
            res = getattr(px, getter)(name, ctx)
            res.val()
            res.err()
            res.inspect()
    for name in ("exp", "hold", "by_plan", "m", "nope"):
        res = px.get_experiment(name)
        res.val()
        res.err()
        res.inspect()
    expect(TypeError, px.get_bool, "b", None)
    expect(TypeError, px.get_experiment)


def cycles():
    # Objects that hold what the caller can reach, in reference cycles.
    for _ in range(3):
        box = []
        ctx = make_ctx({})
        res = PX.get_map("m", ctx)
        res.val()["self"] = res
        box.append(res)
        res = PX.get_experiment("exp")
        res.val()["self"] = res
        decision = SELVEX.choose("m", ctx)
        decision.value["self"] = decision
    gc.collect()


def one_round(folder):
    for ctx in contexts():
        ctx.err()
        ctx.inspect()
        raising_interface(SELVEX, ctx)
        result_interface(PX, ctx)
        result_interface(NO_ENGINE, ctx)
    expect(TypeError, make_ctx, [])
    expect(TypeError, make_ctx)
    expect(TypeError, make_ctx, {}, {})
    expect(TypeError, init, 5, "x")
    pyselvex.version()

    error = expect(PartialLoadException, Selvex, PARTIAL_PATH)
    message, partial, errors = error.args
    partial.choose("exp", make_ctx({"user_id": "u"}))
    expect(SelvexInitException, Selvex, os.path.join(folder, "missing.json"))
    expect(SelvexInitException, Selvex, BAD_JSON_PATH)
    expect(SelvexInitException, Selvex, "with\0nul")
    Selvex(CONFIG_PATH).choose("exp", make_ctx({"user_id": "u"}))
    for stages, path in [(ALL_STAGES, CONFIG_PATH), (ALL_STAGES, PARTIAL_PATH), ("", CONFIG_PATH),
                         ("holdout nope", CONFIG_PATH), (ALL_STAGES, BAD_JSON_PATH)]:
        px = init(stages, path)
        px.err()
        px.get_bool("b", make_ctx({})).val()
    cycles()


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as folder:
        CONFIG_PATH = write(folder, "config.json", json.dumps(CONFIG))
        PARTIAL_PATH = write(folder, "partial.json", json.dumps(PARTIAL))
        BAD_JSON_PATH = write(folder, "bad.json", '{"a": [1, }')
        SELVEX = Selvex(CONFIG_PATH)
        PX = init(ALL_STAGES, CONFIG_PATH)
        NO_ENGINE = init(ALL_STAGES, os.path.join(folder, "missing.json"))
        for _ in range(rounds):
            one_round(folder)
        del SELVEX, PX, NO_ENGINE
        gc.collect()
    print(f"{rounds} rounds done")
