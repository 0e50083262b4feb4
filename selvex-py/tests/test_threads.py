"""One Selvex and its contexts shared by many Python threads: every thread
sees the decisions a single thread sees, and nothing crashes."""

import json
import threading
import time

from pyselvex import Selvex, make_ctx


def experiment(fid, name, bucket_val, variants, **extra):
    return dict({"id": fid, "name": name, "enabled": True, "version": "1", "owner": "o",
                 "type": "range_variant", "emit_event": True,
                 "experiment": {"experiment_version": 1, "bucket_val": bucket_val,
                                "variants": [{"name": n, "range_start": s, "range_end": e}
                                             for n, s, e in variants]}}, **extra)


CONFIG = {
    "parent": experiment(1, "parent", "user_id", [("control_1", 0, 0.8), ("holdout", 0.8, 1)]),
    "colors": experiment(2, "colors", "user_id", [("red", 0, 0.3), ("blue", 0.3, 0.6)],
                         parent_hg_name="parent"),
    "devices": experiment(3, "devices", "device_id", [("on", 0, 0.5), ("off", 0.5, 1)]),
}
THREADS = 8
SECONDS = 3


def snapshot(selvex, contexts):
    # Only what does not change between calls: exposure texts carry no time or UUID.
    out = []
    for ctx in contexts:
        d = selvex.choose("colors", ctx)
        everything = selvex.choose_all(ctx)
        out.append(((d.variant_name, tuple(d.event_data)),
                    sorted((k, v.variant_name, tuple(v.event_data)) for k, v in everything.items())))
    return out


def test_threads_share_one_selvex(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps(CONFIG))
    selvex = Selvex(str(path))
    contexts = [make_ctx({"user_id": f"u{i}", **({"device_id": f"d{i}"} if i % 3 else {})})
                for i in range(40)]
    expected = snapshot(selvex, contexts)

    failures, rounds = [], [0] * THREADS
    deadline = time.monotonic() + SECONDS

    def worker(index):
        try:
            while time.monotonic() < deadline:
                if snapshot(selvex, contexts) != expected:
                    failures.append(index)
                    return
                rounds[index] += 1
        except BaseException as e:  # noqa: B902 - report anything, the internal failure included
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert all(r > 0 for r in rounds)
