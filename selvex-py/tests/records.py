"""Builders of configuration records shared by the suites."""


def experiment(fid, name, bucket_val, **extra):
    """An enabled experiment bucketed by `bucket_val` whose one variant "on" takes every bucket."""
    record = {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "alice",
              "type": "range_variant",
              "experiment": {"experiment_version": 7, "bucket_val": bucket_val,
                             "variants": [{"name": "on", "range_start": 0, "range_end": 1}]}}
    record.update(extra)
    return record


def dynamic(fid, name, value):
    """An enabled dynamic configuration holding `value`."""
    return {"id": fid, "name": name, "enabled": True, "version": "1", "owner": "bob",
            "type": "dynamic_config", "value": value, "experiment": {"experiment_version": 2}}
