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
