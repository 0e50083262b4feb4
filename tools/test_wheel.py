"""The wheel as a user gets it: built by pip from the source tree, installed
into a fresh virtual environment, imported from a folder outside the tree.

Run by `make test-wheel` (part of `make test`) with the system Python, which
has pip, venv and mypy from Debian; nothing is fetched from an index.
"""
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX_WHEEL_BYTES = 3 * 1024 * 1024


def run(command, cwd, env=None):
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, f"{command} failed:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def clean_env():
    """The environment of a user's shell: no PYTHONPATH into the build."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "MYPYPATH", "PIP_FIND_LINKS"):
        env.pop(name, None)
    return env


def bucket(feature, identifier):
    """The bucketing rule computed independently: SHA-1 of
    "id.name.shuffle_version" and the identifier, read big-endian, mod 1000."""
    inner = feature["experiment"]
    text = f'{feature["id"]}.{feature["name"]}.{inner.get("shuffle_version", 0)}{identifier}'
    return int.from_bytes(hashlib.sha1(text.encode()).digest(), "big") % 1000


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    return tmp_path_factory.mktemp("wheel")


@pytest.fixture(scope="module")
def wheel(workspace):
    dist = workspace / "dist"
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
         "--no-index", "-w", dist, ROOT], cwd=workspace, env=clean_env())
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def venv_python(workspace, wheel):
    venv = workspace / "venv"
    run([sys.executable, "-m", "venv", venv], cwd=workspace, env=clean_env())
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "--no-index", wheel], cwd=workspace, env=clean_env())
    return python


def test_one_small_abi3_wheel_with_module_and_stubs(wheel):
    assert wheel.name == "pyselvex-1.3.0-cp310-abi3-linux_x86_64.whl"
    assert wheel.stat().st_size <= MAX_WHEEL_BYTES
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        wheel_meta = archive.read("pyselvex-1.3.0.dist-info/WHEEL").decode()
    assert {"pyselvex.abi3.so", "pyselvex.pyi", "pyselvex-stubs/__init__.pyi",
            "pyselvex-stubs/py.typed", "pyselvex-1.3.0.dist-info/RECORD"} <= names
    assert "Tag: cp310-abi3-linux_x86_64" in wheel_meta


def expected_variant(feature, identifier):
    """What plain bucketing gives a feature with no parents, targeting or
    overrides; bounds are thousandths of the configured fractions."""
    if not feature["enabled"]:
        return None
    chosen = bucket(feature, identifier)
    for variant in feature["experiment"]["variants"]:
        if round(variant["range_start"] * 1000) <= chosen < round(variant["range_end"] * 1000):
            return variant["name"]
    return None


def test_installed_module_decides_outside_the_tree(venv_python, workspace):
    config_path = ROOT / "examples" / "config.json"
    config = json.loads(config_path.read_text())
    plain = sorted(name for name, feature in config.items()
                   if feature.get("type") == "range_variant"
                   and not {"parent_hg_name", "parent_meg_name"} & feature.keys()
                   and not {"targeting", "overrides"} & feature["experiment"].keys())
    assert plain, "examples/config.json has no plainly bucketed experiment"
    users = [f"u-{n}" for n in range(40)]
    requests = [(name, user) for name in plain for user in users]
    script = f"""
import pyselvex
print(pyselvex.version())
print(pyselvex.__file__)
selvex = pyselvex.Selvex({str(config_path)!r})
for name, user in {requests!r}:
    ctx = pyselvex.make_ctx({{"user_id": user, "other_fields": {{"workspace_id": user}}}})
    print(selvex.choose(name, ctx).variant_name)
"""
    outside = workspace / "elsewhere"
    outside.mkdir(exist_ok=True)
    version, location, *variants = run([venv_python, "-c", script], cwd=outside,
                                       env=clean_env()).splitlines()
    assert version == "1.3.0"
    assert pathlib.Path(location).is_relative_to(workspace / "venv")
    assert variants == [str(expected_variant(config[name], user)) for name, user in requests]
    assert set(variants) - {"None"}, "no request was bucketed into a variant"


def test_type_checker_finds_the_installed_stubs(venv_python, workspace):
    pytest.importorskip("mypy")
    script = workspace / "typed_use.py"
    script.write_text(
        "import pyselvex\n\n\n"
        "def variant(selvex: pyselvex.Selvex, user: str) -> str | None:\n"
        "    return selvex.choose('checkout_button_color',\n"
        "                         pyselvex.make_ctx({'user_id': user})).variant_name\n"
    )
    run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--python-executable", venv_python, script], cwd=workspace, env=clean_env())


def test_pip_installs_straight_from_the_source_tree(workspace):
    venv = workspace / "venv-source"
    run([sys.executable, "-m", "venv", venv], cwd=workspace, env=clean_env())
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", ROOT],
        cwd=workspace, env=clean_env())
    assert run([python, "-c", "import pyselvex; print(pyselvex.version())"],
               cwd=workspace, env=clean_env()).strip() == "1.3.0"
