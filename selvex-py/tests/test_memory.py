"""Memory a load takes, measured by the peak resident size of a fresh process."""

import json

from conftest import measures_resident_memory
from records import experiment

# The rule kinds that name a group: EQ with the group as its one value, EQ
# with the group among its values, and NE.
RULES = [
    lambda group: {"EQ": {"field": "user_id", "value": group}},
    lambda group: {"EQ": {"field": "user_id", "values": ["x", group]}},
    lambda group: {"NE": {"field": "user_id", "value": group}},
]


def group_document(referencing_rules):
    """A group of 100,000 user ids and 1,000 experiments with one override rule
    each, of the three kinds in turn; the first `referencing_rules` name the
    group, the others a group id that does not exist, so the documents differ
    only in those names."""
    document = {"$override_groups": {"value": {
        "g": {"name": "g", "field": "user_id", "values": [f"user-{i}" for i in range(100_000)]}}}}
    for i in range(1000):
        record = experiment(i, f"exp{i}", "user_id")
        group = "g" if i < referencing_rules else "none"
        record["experiment"]["overrides"] = [{"$none": RULES[i % 3](group)}]
        document[f"exp{i}"] = record
    return json.dumps(document)


@measures_resident_memory
def test_a_group_named_by_many_rules_is_held_once(run_child, write_file):
    def load_growth(referencing_rules):
        path = write_file(group_document(referencing_rules))
        result = run_child(f"""
            import os, resource
            import pyselvex

            def resident_kib():
                with open("/proc/self/statm") as statm:
                    return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

            # The peak so far may lie above what is resident now (importing
            # touches more than it keeps), so the growth counts from the
            # resident size.
            before = resident_kib()
            selvex = pyselvex.Selvex({path!r})
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            # A rule of EQ that names the group overrides its users to no
            # variant; one of NE overrides everyone else.
            inside = pyselvex.make_ctx({{"user_id": "user-99999"}})
            outside = pyselvex.make_ctx({{"user_id": "user-100000"}})
            print(grown, *(selvex.choose(name, ctx).variant_name
                           for name in ("exp0", "exp1", "exp2") for ctx in (inside, outside)))
        """)
        assert result.returncode == 0, result.stderr
        grown, *variants = result.stdout.split()
        return int(grown), variants

    # Named once by each kind of rule, then by all 1,000 rules.
    once, variants = load_growth(3)
    assert variants == ["None", "on", "None", "on", "on", "None"]
    every, variants = load_growth(1000)
    assert variants == ["None", "on", "None", "on", "on", "None"]
    assert every < 3 * once, (every, once)
