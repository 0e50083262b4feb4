"""A small service's view of pyselvex: load a configuration, describe a few
requests, and show what the library decides for each of them.

Run with `make demo`, or directly:
    PYTHONPATH=build/python python3 examples/demo.py examples/config.json
"""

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
    ("QA engineer (override group qa_team)",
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

EXPERIMENTS = ["checkout_button_color", "checkout_flow", "search_ranking",
               "workspace_sidebar", "legacy_banner"]

TYPED_VALUES = [
    ("new_footer_enabled", "get_bool"),
    ("max_cart_items", "get_int"),
    ("discount_rate", "get_float"),
    ("support_email", "get_string"),
    ("theme", "get_map"),
]


def describe_exposure(text):
    # An exposure text is ten fields joined by "::::".
    kind, fid, name, version, variant, ident, field, _start, _stop, owner = text.split("::::")
    kinds = {"0": "bucketing", "1": "override", "2": "holdout", "3": "mutex group"}
    return (f"{kinds.get(kind, kind):<11} {name} v{version} -> {variant!r}"
            f"  ({field}={ident}, owner {owner})")


def show_request(selvex, title, fields):
    ctx = make_ctx(fields)
    print(f"\n=== {title}")
    print(f"    context: {fields}")
    print("  decisions")
    for name in EXPERIMENTS:
        try:
            d = selvex.choose(name, ctx)
        except pyselvex.SelvexException as e:
            print(f"    {name:<24} error: {e}")
            continue
        variant = d.variant_name if d.variant_name is not None else "(no variant)"
        print(f"    {name:<24} {variant}")
        for text in d.event_data:
            print(f"        exposure: {describe_exposure(text)}")


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} CONFIG.json", file=sys.stderr)
        return 2
    try:
        selvex = Selvex(argv[1])
    except pyselvex.PartialLoadException as e:
        message, selvex, errors = e.args
        print(f"warning: {message}")
        for member, text in sorted(errors.items()):
            print(f"    {member}: {text}")
    except pyselvex.SelvexInitException as e:
        print(f"cannot load {argv[1]}: {e}", file=sys.stderr)
        return 1

    print(f"pyselvex {pyselvex.version()} loaded {argv[1]}")
    for name in EXPERIMENTS:
        f = selvex.get_feature(name)
        print(f"  experiment {f.name:<24} id {f.id:<4} v{f.version:<3} bucketed by "
              f"{f.bucket_val:<13} owner {f.owner:<17} events {'on' if f.emit_event else 'off'}")

    ctx = make_ctx(REQUESTS[0][1])
    print("\n=== typed values of the dynamic configurations")
    for name, getter in TYPED_VALUES:
        value = getattr(selvex, getter)(name, ctx)
        print(f"    {getter}({name!r}) = {value!r}")

    for title, fields in REQUESTS:
        show_request(selvex, title, fields)

    print("\n=== every experiment at once, bucketed by user_id (first request)")
    for name, d in sorted(selvex.choose_all(ctx, "user_id").items()):
        print(f"    {name:<24} {d.variant_name}")
    print("\n=== every dynamic configuration (first request)")
    for name, d in sorted(selvex.all_values(ctx).items()):
        print(f"    {name:<24} {d.value_type:<8} {d.value!r}")

    print("\n=== errors a service should expect")
    for call in (lambda: selvex.choose("no_such_feature", ctx),
                 lambda: selvex.get_int("support_email", ctx),
                 lambda: selvex.choose("checkout_flow", make_ctx({"country_code": "US"}))):
        try:
            call()
        except pyselvex.SelvexException as e:
            print(f"    {type(e).__name__}: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
