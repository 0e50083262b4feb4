"""A small service's view of pyselvex: load a configuration, describe a few
requests, and show what the library decides for each of them.

Run with `make demo`, or directly:
    PYTHONPATH=build/python python3 examples/demo.py examples/config.json

The library answers what was decided; the short "why" next to each decision
is worked out by this demo from the configuration file it loaded, so that a
reader can follow each outcome back to the rule that made it.
"""

import json
import sys

import pyselvex
from pyselvex import Selvex, make_ctx


# A few requests a web service might see. Each is a plain dict of what the
# request knows; keys the library does not know go under "other_fields".
REQUESTS = [
    ("signed-in shopper in the US, current app",
     {"user_id": "u-1842", "device_id": "d-77f1", "country_code": "US",
      "app_name": "shop-web", "build_number": 512, "logged_in": True,
      "other_fields": {"workspace_id": "ws-9"}}),
    ("QA engineer (member of the override group qa_team)",
     {"user_id": "qa-bob", "device_id": "d-qa-02", "country_code": "DE",
      "build_number": 380, "other_fields": {"workspace_id": "ws-qa"}}),
    ("visitor in Canada on an old build",
     {"user_id": "u-5", "device_id": "d-0c3a", "country_code": "CA",
      "build_number": 120, "other_fields": {"workspace_id": "ws-31"}}),
    ("shopper who falls in the global holdout",
     {"user_id": "u-7005", "device_id": "d-51aa", "country_code": "US",
      "build_number": 512, "other_fields": {"workspace_id": "ws-9"}}),
    ("request without a user id",
     {"device_id": "d-9e21", "country_code": "GB", "build_number": 640}),
]

# The experiments a page of the service asks about (the holdout and the
# mutex group are experiments too, but only as parents of these).
EXPERIMENTS = ["checkout_button_color", "checkout_flow", "search_ranking",
               "workspace_sidebar", "legacy_banner"]

TYPED_VALUES = [
    ("new_footer_enabled", "get_bool"),
    ("max_cart_items", "get_int"),
    ("discount_rate", "get_float"),
    ("support_email", "get_string"),
    ("theme", "get_map"),
]

# The first field of an exposure text says which rule wrote it.
EXPOSURE_KINDS = {"0": "bucketed", "1": "override", "2": "holdout", "3": "mutex group"}
EXPOSURE_FIELDS = ["kind", "feature_id", "feature_name", "feature_version", "variant",
                   "identifier", "identifier_field", "start_ts", "stop_ts", "owner"]
NO_VARIANT = "-"


def heading(text):
    print(f"\n{text}\n{'-' * len(text)}")


def parse_exposure(text):
    return dict(zip(EXPOSURE_FIELDS, text.split("::::")))


def describe_exposure(text):
    e = parse_exposure(text)
    kind = EXPOSURE_KINDS.get(e["kind"], e["kind"])
    return (f"{kind:<11} {e['feature_name']} v{e['feature_version']} = {e['variant']}"
            f"   [{e['identifier_field']}={e['identifier']}]")


def describe_context(fields):
    parts = [f"{k}={v}" for k, v in fields.items() if k != "other_fields"]
    parts += [f"{k}={v} (extra)" for k, v in fields.get("other_fields", {}).items()]
    return "  ".join(parts)


def why(selvex, records, name, decision, ctx):
    """A short reason for the outcome, from the decision and the record."""
    record = records[name]
    own = [parse_exposure(t) for t in decision.event_data]
    own = [e for e in own if e["feature_name"] == name]
    bucket_val = record["experiment"]["bucket_val"]
    if decision.variant_name is not None:
        if any(e["kind"] == "1" for e in own):
            return "override rule matched"
        return f"bucketed by {bucket_val}" + ("" if own else " (events off)")
    if not record.get("enabled", False):
        return "experiment is disabled"
    held = [parse_exposure(t) for t in decision.event_data]
    if any(e["kind"] == "2" and e["variant"] == "holdout" for e in held):
        return f"held out by {record['parent_hg_name']}"
    mutex = record.get("parent_meg_name")
    if mutex is not None:
        winner = selvex.choose(mutex, ctx).variant_name
        if winner != name:
            return f"mutex group {mutex} gave this user to {winner}"
    if "targeting" in record["experiment"]:
        return "targeting rule does not match"
    return "no variant covers this bucket"


def show_request(selvex, records, number, title, fields):
    ctx = make_ctx(fields)
    heading(f"Request {number}: {title}")
    print(f"  context: {describe_context(fields)}")
    print(f"  {'experiment':<23} {'variant':<12} why")
    for name in EXPERIMENTS:
        try:
            d = selvex.choose(name, ctx)
        except pyselvex.SelvexException as e:
            print(f"  {name:<23} {'ERROR':<12} {type(e).__name__}: {e}")
            continue
        variant = d.variant_name if d.variant_name is not None else NO_VARIANT
        print(f"  {name:<23} {variant:<12} {why(selvex, records, name, d, ctx)}")
        for text in d.event_data:
            print(f"      exposure: {describe_exposure(text)}")


def show_features(selvex, records):
    experiments = [n for n, r in records.items() if r.get("type") == "range_variant"]
    configs = [n for n, r in records.items() if r.get("type") == "dynamic_config"]
    heading(f"Experiments ({len(experiments)}) and dynamic configurations ({len(configs)})")
    print(f"  {'experiment':<23} {'id':>4} {'ver':>4}  {'bucketed by':<13} {'events':<7} role")
    for name in experiments:
        f = selvex.get_feature(name)
        record = records[name]
        roles = [f"held out by {record['parent_hg_name']}"] if "parent_hg_name" in record else []
        roles += [f"in mutex group {record['parent_meg_name']}"] if "parent_meg_name" in record else []
        for link, role in (("parent_hg_name", "holdout"), ("parent_meg_name", "mutex group")):
            children = [n for n in experiments if records[n].get(link) == name]
            if children:
                roles.append(f"{role} for {', '.join(children)}")
        if not record.get("enabled", False):
            roles.append("disabled")
        print(f"  {f.name:<23} {f.id:>4} {'v' + str(f.version):>4}  {f.bucket_val:<13} "
              f"{'on' if f.emit_event else 'off':<7} {'; '.join(roles) or '-'}")


def show_typed_values(selvex, ctx):
    heading("Typed values of the dynamic configurations")
    calls = [(f"selvex.{getter}({name!r}, ctx)", getattr(selvex, getter)(name, ctx))
             for name, getter in TYPED_VALUES]
    width = max(len(call) for call, _ in calls)
    for call, value in calls:
        print(f"  {call:<{width}}  -> {type(value).__name__:<5} {value!r}")
    print("  get_map gives every number as a float; Decision.value keeps the integers:")
    print(f"  {'selvex.choose(' + repr('theme') + ', ctx).value':<{width}}  -> dict  "
          f"{selvex.choose('theme', ctx).value!r}")


def show_all_at_once(selvex, ctx, ctx_without_user):
    heading("Every experiment at once: choose_all")
    columns = [("request 1", selvex.choose_all(ctx)),
               ("request 1, device_id", selvex.choose_all(ctx, identifier_type="device_id")),
               ("request 5 (no user)", selvex.choose_all(ctx_without_user))]
    names = sorted(set().union(*(decisions for _, decisions in columns)))
    print((f"  {'experiment':<23} " + " ".join(f"{label:<22}" for label, _ in columns)).rstrip())
    for name in names:
        cells = []
        for _, decisions in columns:
            d = decisions.get(name)
            cells.append("(left out)" if d is None else d.variant_name or NO_VARIANT)
        print((f"  {name:<23} " + " ".join(f"{cell:<22}" for cell in cells)).rstrip())
    print("  identifier_type='device_id' keeps only the experiments bucketed by device_id; an")
    print("  experiment whose decision fails (request 5 lacks user_id and workspace_id) is left")
    print("  out, and dynamic configurations are never part of choose_all.")

    heading("Every dynamic configuration at once: all_values")
    for name, d in sorted(selvex.all_values(ctx).items()):
        print(f"  {name:<20} {d.value_type:<8} {d.value!r}")


def show_errors(selvex, ctx):
    heading("Errors a service should expect")
    calls = [("selvex.choose('no_such_feature', ctx)", lambda: selvex.choose("no_such_feature", ctx)),
             ("selvex.get_int('support_email', ctx)", lambda: selvex.get_int("support_email", ctx)),
             ("selvex.get_int('discount_rate', ctx)", lambda: selvex.get_int("discount_rate", ctx)),
             ("selvex.choose('checkout_flow', <no user_id>)",
              lambda: selvex.choose("checkout_flow", make_ctx({"country_code": "US"})))]
    for label, call in calls:
        try:
            call()
        except pyselvex.SelvexException as e:
            print(f"  {label}\n      raises {type(e).__name__}: {e}")


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} CONFIG.json", file=sys.stderr)
        return 2
    path = argv[1]
    try:
        selvex = Selvex(path)
    except pyselvex.PartialLoadException as e:
        message, selvex, errors = e.args  # the Selvex inside still decides the good members
        print(f"warning: {message}")
        for member, text in sorted(errors.items()):
            print(f"    {member}: {text}")
    except pyselvex.SelvexInitException as e:
        print(f"cannot load {path}: {e}", file=sys.stderr)
        return 1
    with open(path, encoding="utf-8") as f:
        records = {k: v for k, v in json.load(f).items() if not k.startswith("$")}

    print(f"pyselvex {pyselvex.version()}: loaded {path}")
    show_features(selvex, records)

    ctx = make_ctx(REQUESTS[0][1])
    show_typed_values(selvex, ctx)
    print(f"\nIn the tables below, {NO_VARIANT!r} means no variant: the service shows its default.")
    for number, (title, fields) in enumerate(REQUESTS, 1):
        show_request(selvex, records, number, title, fields)

    # One exposure text in full: request 3's own bucketing of checkout_button_color.
    user = REQUESTS[2][1]["user_id"]
    sample = selvex.choose("checkout_button_color", make_ctx(REQUESTS[2][1])).event_data
    if sample:
        heading("What an exposure text holds (log it when the user sees the variant)")
        print(f"  {sample[-1]}")
        for key, value in parse_exposure(sample[-1]).items():
            print(f"      {key:<17} {value}")
        print(f"  (checkout_button_color for user {user}: fields joined by '::::', kind 0 = bucketed,")
        print("   1 = override, 2 = holdout, 3 = mutex group)")

    show_all_at_once(selvex, ctx, make_ctx(REQUESTS[-1][1]))
    show_errors(selvex, ctx)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
