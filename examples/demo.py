"""A small service's view of pyselvex: load a configuration, describe a few
requests, and show what the library decides for each of them.

Run with `make demo`, or directly:
    PYTHONPATH=build/python python3 examples/demo.py examples/config.json

The library answers what was decided. The columns marked "demo's reading" are
worked out by this demo from the configuration file it loaded, so that a
reader can follow each outcome back to the rule that made it; the library
itself says nothing about why.
"""

from __future__ import annotations

import json
import sys
from typing import TYPE_CHECKING, Any, Callable, cast

import pyselvex
from exposures import KINDS, Exposure, parse_exposure
from pyselvex import Selvex, make_ctx

if TYPE_CHECKING:
    from pyselvex import Decision, PyContext

# A feature record of the file, as json reads it.
Record = dict[str, Any]

# A few requests a web service might see. Each is a plain dict of what the
# request knows; keys the library does not know go under "other_fields".
REQUESTS: list[tuple[str, dict[str, Any]]] = [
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

NO_VARIANT = "-"


def heading(text: str) -> None:
    print(f"\n{text}\n{'-' * len(text)}")


def describe_exposure(e: Exposure) -> str:
    return (f"{KINDS.get(e.kind, str(e.kind)):<11} {e.feature_name} v{e.feature_version} = "
            f"{e.variant}   [{e.identifier_field}={e.identifier}]")


def describe_context(fields: dict[str, Any]) -> str:
    parts = [f"{k}={v}" for k, v in fields.items() if k != "other_fields"]
    parts += [f"{k}={v} (extra)" for k, v in fields.get("other_fields", {}).items()]
    return "  ".join(parts)


def why(selvex: Selvex, records: dict[str, Record], name: str, decision: Decision,
        ctx: PyContext) -> str:
    """A short reason for the outcome, read from the decision and the record."""
    record = records[name]
    exposures = [parse_exposure(text) for text in decision.event_data]
    own = [e for e in exposures if e.feature_name == name]
    bucket_val = record["experiment"]["bucket_val"]
    if decision.variant_name is not None:
        if any(e.kind == 1 for e in own):
            return "override rule matched"
        return f"bucketed by {bucket_val}" + ("" if own else " (events off)")
    if not record.get("enabled", False):
        return "experiment is disabled"
    if any(e.kind == 2 and e.variant == "holdout" for e in exposures):
        return f"held out by {record['parent_hg_name']}"
    mutex = record.get("parent_meg_name")
    if mutex is not None:
        winner = selvex.choose(mutex, ctx).variant_name
        if winner != name:
            return f"mutex group {mutex} gave this user to {winner}"
    if "targeting" in record["experiment"]:
        return "targeting rule does not match"
    return "no variant covers this bucket"


def show_request(selvex: Selvex, records: dict[str, Record], number: int, title: str,
                 fields: dict[str, Any]) -> None:
    ctx = make_ctx(fields)
    heading(f"Request {number}: {title}")
    print(f"  context: {describe_context(fields)}")
    print(f"  {'experiment':<23} {'variant':<12} why (demo's reading)")
    for name in EXPERIMENTS:
        try:
            d = selvex.choose(name, ctx)
        except pyselvex.SelvexException as e:
            print(f"  {name:<23} {'ERROR':<12} {type(e).__name__}: {e}")
            continue
        variant = d.variant_name if d.variant_name is not None else NO_VARIANT
        print(f"  {name:<23} {variant:<12} {why(selvex, records, name, d, ctx)}")
        for text in d.event_data:
            print(f"      exposure: {describe_exposure(parse_exposure(text))}")


def roles(records: dict[str, Record], experiments: list[str], name: str) -> str:
    """How the experiment is linked to the others, read from the file."""
    record = records[name]
    found = [f"held out by {record['parent_hg_name']}"] if "parent_hg_name" in record else []
    if "parent_meg_name" in record:
        found.append(f"in mutex group {record['parent_meg_name']}")
    for link, role in (("parent_hg_name", "holdout"), ("parent_meg_name", "mutex group")):
        children = [n for n in experiments if records[n].get(link) == name]
        if children:
            found.append(f"{role} for {', '.join(children)}")
    if not record.get("enabled", False):
        found.append("disabled")
    return "; ".join(found) or "-"


def show_features(selvex: Selvex, records: dict[str, Record]) -> None:
    experiments = [n for n, r in records.items() if r.get("type") == "range_variant"]
    configs = [n for n, r in records.items() if r.get("type") == "dynamic_config"]
    heading(f"Experiments ({len(experiments)}) and dynamic configurations ({len(configs)})")
    print(f"  {'experiment':<23} {'id':>4} {'ver':>4}  {'bucketed by':<13} {'events':<7} "
          "role (demo's reading of the file)")
    for name in experiments:
        f = selvex.get_feature(name)
        print(f"  {f.name:<23} {f.id:>4} {'v' + str(f.version):>4}  {f.bucket_val:<13} "
              f"{'on' if f.emit_event else 'off':<7} {roles(records, experiments, name)}")


def show_typed_values(selvex: Selvex, ctx: PyContext) -> None:
    heading("Typed values of the dynamic configurations")
    getters: list[tuple[str, str, Callable[[str, PyContext], object]]] = [
        ("new_footer_enabled", "get_bool", selvex.get_bool),
        ("max_cart_items", "get_int", selvex.get_int),
        ("discount_rate", "get_float", selvex.get_float),
        ("support_email", "get_string", selvex.get_string),
        ("theme", "get_map", selvex.get_map),
    ]
    calls = [(f"selvex.{getter}({name!r}, ctx)", call(name, ctx)) for name, getter, call in getters]
    width = max(len(label) for label, _ in calls)
    for label, value in calls:
        print(f"  {label:<{width}}  -> {type(value).__name__:<5} {value!r}")
    print("  get_map gives every number as a float; Decision.value keeps the integers:")
    print(f"  {'selvex.choose(' + repr('theme') + ', ctx).value':<{width}}  -> dict  "
          f"{selvex.choose('theme', ctx).value!r}")


def show_exposure_text(selvex: Selvex) -> None:
    heading("What an exposure text holds (log it when the user sees the variant)")
    fields = REQUESTS[2][1]
    text = selvex.choose("checkout_button_color", make_ctx(fields)).event_data[-1]
    print(f"  {text}")
    for key, value in parse_exposure(text)._asdict().items():
        note = f" ({KINDS[value]})" if key == "kind" else ""
        print(f"      {key:<17} {value!r}{note}")
    print(f"  (checkout_button_color for user {fields['user_id']}: ten fields joined by '::::')")
    # Only the identifier comes from the request, and it may hold anything:
    # the reader splits five fields from the left and four from the right.
    device_id = "d-1::::0\n"
    hostile = make_ctx({"device_id": device_id, "country_code": "US", "build_number": 512})
    (text,) = selvex.choose("search_ranking", hostile).event_data
    e = parse_exposure(text)
    print(f"\n  A request may put anything into its identifier. For device_id {device_id!r}:")
    print(f"      {text!r}")
    print(f"  reads as identifier {e.identifier!r}, identifier_field {e.identifier_field!r}"
          " (five fields split from the left, four from the right)")


def show_all_at_once(selvex: Selvex, ctx: PyContext, ctx_without_user: PyContext) -> None:
    heading("Every experiment at once: choose_all")
    columns = [("request 1", selvex.choose_all(ctx)),
               ("request 1, device_id", selvex.choose_all(ctx, identifier_type="device_id")),
               ("request 5 (no user)", selvex.choose_all(ctx_without_user))]
    names = sorted({name for _, decisions in columns for name in decisions})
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
        print(f"  {name:<20} {d.value_type or '':<8} {d.value!r}")


def show_errors(selvex: Selvex, ctx: PyContext) -> None:
    heading("Errors a service should expect")
    calls: list[tuple[str, Callable[[], object]]] = [
        ("selvex.choose('no_such_feature', ctx)", lambda: selvex.choose("no_such_feature", ctx)),
        ("selvex.get_int('support_email', ctx)", lambda: selvex.get_int("support_email", ctx)),
        ("selvex.get_int('discount_rate', ctx)", lambda: selvex.get_int("discount_rate", ctx)),
        ("selvex.choose('checkout_flow', <no user_id>)",
         lambda: selvex.choose("checkout_flow", make_ctx({"country_code": "US"}))),
    ]
    for label, call in calls:
        try:
            call()
        except pyselvex.SelvexException as e:
            print(f"  {label}\n      raises {type(e).__name__}: {e}")


def load(path: str) -> Selvex | None:
    try:
        return Selvex(path)
    except pyselvex.PartialLoadException as e:
        message, selvex, errors = e.args  # the Selvex inside still decides the good members
        print(f"warning: {message}")
        for member, text in sorted(errors.items()):
            print(f"    {member}: {text}")
        return cast(Selvex, selvex)
    except pyselvex.SelvexInitException as e:
        print(f"cannot load {path}: {e}", file=sys.stderr)
        return None


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(f"usage: {argv[0]} CONFIG.json", file=sys.stderr)
        return 2
    path = argv[1]
    selvex = load(path)
    if selvex is None:
        return 1
    with open(path, encoding="utf-8") as f:
        document = cast(dict[str, Record], json.load(f))
    records = {k: v for k, v in document.items() if not k.startswith("$")}

    print(f"pyselvex {pyselvex.version()}: loaded {path}")
    show_features(selvex, records)

    ctx = make_ctx(REQUESTS[0][1])
    show_typed_values(selvex, ctx)
    print(f"\nIn the tables below, {NO_VARIANT!r} means no variant: the service shows its default.")
    for number, (title, fields) in enumerate(REQUESTS, 1):
        show_request(selvex, records, number, title, fields)

    show_exposure_text(selvex)
    show_all_at_once(selvex, ctx, make_ctx(REQUESTS[-1][1]))
    show_errors(selvex, ctx)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
