"""Shared fixtures, contexts and checks for the pyselvex suites.

The module is imported from PYTHONPATH (the build's python/ directory), as
`make test-python` sets it. Modules with a configuration of their own define
their own `selvex` or `ps` fixture, which takes precedence over the ones here.
"""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import pyselvex
from records import SHARED_CONFIG

ROOT = Path(__file__).resolve().parents[2]

# Every stage, in the order the engine runs them.
ALL_STAGES = "darkmode overrides targeting holdout mutex_group fractional_availability value"

USER = pyselvex.make_ctx({"user_id": "u1"})
FULL = pyselvex.make_ctx({"user_id": "u1", "device_id": "d1", "other_fields": {"plan": "pro"}})


def _sanitized():
    """Whether the module runs under AddressSanitizer (make test-asan)."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


# The address sanitizer reserves terabytes of shadow memory up front and
# aborts instead of failing an allocation, so no limit on the address space
# can make an allocation inside the module fail with std::bad_alloc.
needs_real_allocator = pytest.mark.skipif(
    _sanitized(), reason="under the address sanitizer no allocation can be made to fail")

# The address sanitizer keeps freed blocks in a quarantine of its own, so a
# process's resident memory grows with what it frees, not with what it keeps.
measures_resident_memory = pytest.mark.skipif(
    _sanitized(), reason="under the address sanitizer freed memory stays resident")


# ---- checks --------------------------------------------------------------------------------

def same(a, b):
    """Equal and of the same type (1 == 1.0 == True would hide a wrong type);
    floats by their repr, so that -0.0 differs from 0.0 and a NaN equals a NaN."""
    if type(a) is float and type(b) is float:
        return repr(a) == repr(b)
    return type(a) is type(b) and a == b


def address(obj):
    """How inspect() texts show a Python object they hold."""
    return f"Py({hex(id(obj))})"


def raises_exactly(exc_type, message, call):
    """`call()` raises `exc_type` itself (no subclass) with `message` as its only argument."""
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert info.value.args == (message,)


def os_error(number):
    """How a load error shows the operating system's error `number`."""
    return f"{os.strerror(number)} (os error {number})"


# ---- files and engines ---------------------------------------------------------------------

@pytest.fixture
def px():
    return pyselvex


@pytest.fixture(scope="session")
def write_file(tmp_path_factory):
    """Writes bytes, text, or a dict or list as JSON, to a file in a fresh
    directory (named `name`, config.json by default) and returns its path as str."""

    def write(content, name="config.json"):
        path = tmp_path_factory.mktemp("cfg") / name
        if not isinstance(content, (str, bytes)):
            content = json.dumps(content)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write


@pytest.fixture(scope="session")
def shared_path(write_file):
    """The path of records.SHARED_CONFIG written to a file."""
    return write_file(SHARED_CONFIG)


@pytest.fixture(scope="session")
def selvex(shared_path):
    """Selvex over records.SHARED_CONFIG."""
    return pyselvex.Selvex(shared_path)


@pytest.fixture(scope="session")
def ps(shared_path):
    """init with every stage over records.SHARED_CONFIG."""
    return pyselvex.init(ALL_STAGES, shared_path)


@pytest.fixture(scope="session")
def no_engine(tmp_path_factory):
    """init with every stage over a missing file: a PySelvex without an engine."""
    return pyselvex.init(ALL_STAGES, str(tmp_path_factory.mktemp("none") / "missing.json"))


# ---- child processes -----------------------------------------------------------------------

@pytest.fixture
def run_child():
    """Runs Python source in a fresh interpreter that imports the same module,
    with `env` added to the environment; returns the completed process
    (stdout and stderr as text)."""

    def run(source, timeout=60, env=None):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(source)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=dict(os.environ, **(env or {})),
        )

    return run


@pytest.fixture(scope="session")
def demo():
    """examples/demo.py run once over examples/config.json from the repository's
    root, importing the module this process imported; the completed process."""
    env = dict(os.environ, PYTHONPATH=str(Path(pyselvex.__file__).parent))
    return subprocess.run([sys.executable, "examples/demo.py", "examples/config.json"],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
