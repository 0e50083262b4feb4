"""Shared fixtures for the pyselvex suites.

The module is imported from PYTHONPATH (the build's python/ directory), as
`make test-python` sets it.
"""
import os
import subprocess
import sys
import textwrap

import pytest

import pyselvex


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


@pytest.fixture
def px():
    return pyselvex


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes or text to a fresh file and returns its path as str."""
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = tmp_path / (name or f"config{next(counter)}.json")
        data = content.encode() if isinstance(content, str) else content
        path.write_bytes(data)
        return str(path)

    return write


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
