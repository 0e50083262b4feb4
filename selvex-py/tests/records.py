"""Builders of configuration records shared by the suites."""


def experiment(fid, name, bucket_val, variants=(("on", 0, 1),), **extra):
    """An enabled experiment bucketed by `bucket_val` with `variants` as (name,
    range start, range end); by default one variant "on" takes every bucket."""
    record = {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "alice",
              "type": "range_variant",
              "experiment": {"experiment_version": 7, "bucket_val": bucket_val,
                             "variants": [{"name": n, "range_start": s, "range_end": e}
                                          for n, s, e in variants]}}
    record.update(extra)
    return record


def dynamic(fid, name, value):
    """An enabled dynamic configuration holding `value`."""
    return {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "bob",
            "type": "dynamic_config", "value": value, "experiment": {"experiment_version": 2}}


def bad_record(name, **extra):
    """A record that fails to load for want of its "type"; give one in `extra`
    to make it fail otherwise (e.g. a range variant without a bucketing field)."""
    record = {"id": 9, "name": name, "enabled": True, "version": "1", "owner": "o",
              "experiment": {"experiment_version": 1}}
    record.update(extra)
    return record


# Quotes, a line break and a non-ASCII letter: a text that debug texts must escape.
TEXT = 'a"b\n\'é'

# The dynamic configurations of SHARED_CONFIG, each named for what its value tests.
DYNAMIC_VALUES = {
    "dc_int": -42, "dc_max": 2**63 - 1, "dc_min": -2**63, "dc_big": 2**63,
    "dc_u64max": 2**64 - 1, "dc_two": 2.0, "dc_negzero": -0.0, "dc_three": 3,
    "dc_tiny": 0.00001, "dc_e16": 1e16, "dc_str": TEXT, "dc_intstr": "42",
    "dc_truestr": "true", "dc_bool": True, "dc_null": None,
    "dc_map": {"b": 1, "a": [2.5, None, {"c": 3, "d": -4}]},
}

# Three experiments bucketed by different fields, and the dynamic configurations above.
SHARED_CONFIG = {
    "exp_user": experiment(1, "exp_user", "user_id", emit_event=True, start_ts=5, stop_ts=6),
    "exp_device": experiment(2, "exp_device", "device_id"),
    "exp_plan": experiment(3, "exp_plan", "plan"),
    **{name: dynamic(100 + i, name, value) for i, (name, value) in enumerate(DYNAMIC_VALUES.items())},
}
EXPERIMENTS = {"exp_user", "exp_device", "exp_plan"}
