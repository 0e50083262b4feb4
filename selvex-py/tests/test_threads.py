"""One Selvex and its contexts shared by many Python threads: every thread
sees the decisions a single thread sees, and nothing crashes."""

import threading
import time

from pyselvex import Selvex, make_ctx
from records import experiment

CONFIG = {
    "parent": experiment(1, "parent", "user_id", [("control_1", 0, 0.8), ("holdout", 0.8, 1)],
                         emit_event=True),
    "colors": experiment(2, "colors", "user_id", [("red", 0, 0.3), ("blue", 0.3, 0.6)],
                         emit_event=True, parent_hg_name="parent"),
    "devices": experiment(3, "devices", "device_id", [("on", 0, 0.5), ("off", 0.5, 1)],
                          emit_event=True),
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


def test_threads_share_one_selvex(write_file):
    selvex = Selvex(write_file(CONFIG))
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
