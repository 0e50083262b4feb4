"""Feature-flag and experiment decisions from a JSON configuration file.

Two interfaces over one engine: `Selvex` raises the module's exceptions;
`init` returns a `PySelvex` whose methods return result objects carrying
either a value or an error text.

Only the names in `__all__` exist at runtime. The other classes here are
reached only as return values: use them in annotations (quoted, or under
`from __future__ import annotations`), never as runtime names.
"""

from typing import Any, final

__all__ = [
    "init",
    "make_ctx",
    "version",
    "SelvexException",
    "SelvexInitException",
    "PartialLoadException",
    "FeatureNotFoundException",
    "ValueTypeMismatchException",
    "Selvex",
]

def init(decisionmakers: str, filename: str) -> PySelvex:
    """Load `filename` with the stage words of `decisionmakers`.

    Never raises for a load error: it is kept in the result's `err()`.
    """

def make_ctx(ctx_dict: dict[str, Any]) -> PyContext:
    """Build a request context from the known keys of `ctx_dict`.

    A value of the wrong type is left out and noted in the context's `err()`.
    """

def version() -> str:
    """The library's version text."""

# ---- Exceptions ----

class SelvexInitException(Exception):
    """Selvex initialization failed."""

class PartialLoadException(SelvexInitException):
    """Selvex partially loaded during initialization and contains errors.

    `args` is `(message, selvex, errors)`: the message, a working `Selvex`
    over the features that loaded, and a dict of member name to error text.
    """

class SelvexException(Exception):
    """Selvex API error."""

class FeatureNotFoundException(SelvexException):
    """Selvex feature not found error."""

class ValueTypeMismatchException(SelvexException):
    """Value type mismatch."""

# ---- Raising interface ----

@final
class Selvex:
    """Decisions from a configuration file; failures raise the module's exceptions."""

    def __new__(cls, path: str) -> Selvex:
        """Load `path`; raises SelvexInitException or PartialLoadException."""
    def choose(self, feature_name: str, ctx: PyContext) -> Decision:
        """Decide one feature; raises FeatureNotFoundException or SelvexException."""
    def choose_all(self, ctx: PyContext, identifier_type: str | None = None) -> dict[str, Decision]:
        """Decide every experiment (only those bucketed by `identifier_type` when given).

        Experiments whose decision fails are left out.
        """
    def get_bool(self, feature_name: str, ctx: PyContext) -> bool: ...
    def get_int(self, feature_name: str, ctx: PyContext) -> int: ...
    def get_float(self, feature_name: str, ctx: PyContext) -> float: ...
    def get_string(self, feature_name: str, ctx: PyContext) -> str: ...
    def get_map(self, feature_name: str, ctx: PyContext) -> dict[str, Any]:
        """A map value; every number in it, at any depth, is a float."""
    def all_values(self, ctx: PyContext) -> dict[str, Decision]:
        """Decide every dynamic configuration."""
    def get_feature(self, feature_name: str) -> Feature:
        """Describe one feature; raises FeatureNotFoundException."""

@final
class Decision:
    """The outcome of one feature's decision (from `Selvex`)."""

    @property
    def variant_name(self) -> str | None:
        """The chosen variant, or None."""
    @property
    def feature_id(self) -> int: ...
    @property
    def feature_name(self) -> str: ...
    @property
    def feature_version(self) -> int: ...
    @property
    def value(self) -> Any:
        """A dynamic configuration's value (integers stay int); None for an experiment."""
    @property
    def value_type(self) -> str | None:
        """"boolean", "integer", "float", "string", "map", "null", or None."""
    @property
    def event_data(self) -> list[str]:
        """The exposure texts, fields joined by "::::"."""

@final
class Feature:
    """One loaded feature's description (from `Selvex.get_feature`)."""

    @property
    def id(self) -> int: ...
    @property
    def version(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def bucket_val(self) -> str:
        """The bucketing context field's name; "" for a dynamic configuration."""
    @property
    def start_ts(self) -> int: ...
    @property
    def stop_ts(self) -> int: ...
    @property
    def owner(self) -> str: ...
    @property
    def emit_event(self) -> bool: ...

# ---- Context ----

@final
class PyContext:
    """A request context, made by `make_ctx`."""

    def inspect(self) -> str:
        """Debug text of the context and its error."""
    def err(self) -> str | None:
        """The type-mismatch lines of `make_ctx`, or None."""

# ---- Result-object interface ----

@final
class PySelvex:
    """Decisions from a configuration file; failures are kept in the result objects."""

    def err(self) -> str | None:
        """The load error, or None."""
    def choose(
        self, feature_name: str, ctx: PyContext, identifier_type: str | None = None
    ) -> PyDecision: ...
    def choose_all(self, ctx: PyContext, identifier_type: str | None = None) -> GetAllDecisionsRes:
        """Every experiment; a failed one is kept as a PyDecision holding its error."""
    def get_experiment(self, feature_name: str) -> GetExperimentRes:
        """The feature's whole configuration as a dict."""
    def get_bool(self, feature_name: str, ctx: PyContext) -> GetBoolRes: ...
    def get_int(self, feature_name: str, ctx: PyContext) -> GetIntegerRes: ...
    def get_float(self, feature_name: str, ctx: PyContext) -> GetFloatRes: ...
    def get_string(self, feature_name: str, ctx: PyContext) -> GetStringRes: ...
    def get_map(self, feature_name: str, ctx: PyContext) -> GetMapRes:
        """A map value; integers in it stay int."""
    def get_all_values(self, ctx: PyContext) -> GetAllDecisionsRes:
        """Every dynamic configuration."""

@final
class GetBoolRes:
    def inspect(self) -> str: ...
    def val(self) -> bool:
        """The value; False after an error."""
    def err(self) -> str | None: ...

@final
class GetIntegerRes:
    def inspect(self) -> str: ...
    def val(self) -> int:
        """The value; 0 after an error."""
    def err(self) -> str | None: ...

@final
class GetFloatRes:
    def inspect(self) -> str: ...
    def val(self) -> float:
        """The value; 0.0 after an error."""
    def err(self) -> str | None: ...

@final
class GetStringRes:
    def inspect(self) -> str: ...
    def val(self) -> str:
        """The value; "" after an error."""
    def err(self) -> str | None: ...

@final
class GetMapRes:
    def inspect(self) -> str: ...
    def val(self) -> dict[str, Any]:
        """The stored dict itself (not a copy); empty after an error."""
    def err(self) -> str | None: ...

@final
class GetExperimentRes:
    def inspect(self) -> str: ...
    def val(self) -> dict[str, Any] | None:
        """The configuration dict; None after an error."""
    def err(self) -> str | None: ...

@final
class PyDecision:
    """The outcome of `PySelvex.choose`."""

    def inspect(self) -> str: ...
    def decision(self) -> str | None:
        """The variant name, or None."""
    def decision_dict(self) -> dict[str, str]:
        """"name", "id", "version", "experimentName"; empty without a variant."""
    def value_dict(self) -> dict[str, Any]:
        """"name", "type" and "value"; empty after an error."""
    def events(self) -> list[str]:
        """The exposure texts, fields joined by "::::"."""
    def err(self) -> str | None: ...

@final
class GetAllDecisionsRes:
    """The outcome of `PySelvex.choose_all` and `PySelvex.get_all_values`."""

    def inspect(self) -> str: ...
    def decisions(self) -> dict[str, PyDecision] | None:
        """Feature name to decision; None after an error."""
    def err(self) -> str | None: ...
