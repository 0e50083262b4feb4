"""The build backend that `pip wheel .` and `pip install .` run (pyproject.toml).

It drives the project's own CMake build (Release, the module alone) and packs
what that build made into a wheel by hand, so building needs nothing beyond
CMake, a compiler and the Python standard library: no setuptools, no download.

The module is built for the stable ABI of CPython 3.10, so one wheel, tagged
cp310-abi3, serves every CPython from 3.10 on. The version is read from
CMakeLists.txt, the one place it is written.
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

NAME = "pyselvex"
SUMMARY = ("Feature-flag and experiment decisions for Python services: SHA-1 bucketing, "
           "targeting, overrides, holdouts, mutex groups and typed dynamic values")
REQUIRES_PYTHON = ">=3.10"
PYTHON_TAG = "cp310"
ABI_TAG = "abi3"
MODULE_FILE = "pyselvex.abi3.so"
# The stub beside the module serves editors and `help`; type checkers look for
# a package, so the same stub is also installed as a stub-only package.
STUB_SOURCE = os.path.join("selvex-py", "pyselvex.pyi")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        text = cmake_lists.read()
    match = re.search(r"project\(\s*pyselvex\s+VERSION\s+([0-9][0-9.]*)", text)
    if match is None:
        raise RuntimeError("CMakeLists.txt names no project(pyselvex VERSION ...)")
    return match.group(1)


def platform_tag():
    return re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())


def wheel_name(version):
    return f"{NAME}-{version}-{PYTHON_TAG}-{ABI_TAG}-{platform_tag()}.whl"


def build_dir(config_settings):
    settings = config_settings or {}
    return os.path.abspath(settings.get("build-dir") or os.path.join(ROOT, "build"))


def run(command):
    print("+", " ".join(command), file=sys.stderr, flush=True)
    # The build's own output goes to stderr, which pip shows when a build fails.
    subprocess.run(command, check=True, stdout=sys.stderr)


def build_module(config_settings):
    """Configures and builds the Release module; returns its path."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building pyselvex needs cmake (Debian: apt-get install cmake ninja-build "
                           "g++ libicu-dev python3-dev)")
    out = build_dir(config_settings)
    configure = [cmake, "-S", ROOT, "-B", out, "-DCMAKE_BUILD_TYPE=Release",
                 "-DSELVEX_TESTS=OFF", "-DSELVEX_BENCH=OFF", "-DSELVEX_SANITIZE=OFF",
                 "-DSELVEX_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
    # A folder configured before keeps its generator; a new one takes Ninja when
    # it is there.
    if not os.path.exists(os.path.join(out, "CMakeCache.txt")) and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    run(configure)
    run([cmake, "--build", out, "--target", "pyselvex", "-j", str(os.cpu_count() or 2)])
    module = os.path.join(out, "python", MODULE_FILE)
    if not os.path.isfile(module):
        raise RuntimeError(f"the build did not make {module}")
    return module


def read_text(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as source:
        return source.read()


def metadata(version):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {version}",
        f"Summary: {SUMMARY}",
        f"Requires-Python: {REQUIRES_PYTHON}",
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Programming Language :: C++",
        "Classifier: Operating System :: POSIX :: Linux",
        "Description-Content-Type: text/markdown",
    ]
    return "\n".join(lines) + "\n\n" + read_text("README.md")


def wheel_file():
    return "\n".join([
        "Wheel-Version: 1.0",
        "Generator: pyselvex tools/wheel_backend.py",
        "Root-Is-Purelib: false",
        f"Tag: {PYTHON_TAG}-{ABI_TAG}-{platform_tag()}",
    ]) + "\n"


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def write_wheel(path, files):
    """files: (name inside the wheel, bytes, executable) in the order written."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in files:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o755 if executable else 0o644) << 16
            wheel.writestr(info, data)


def wheel_contents(module_path, version):
    with open(module_path, "rb") as module:
        module_bytes = module.read()
    stub = read_text(STUB_SOURCE).encode()
    dist_info = f"{NAME}-{version}.dist-info"
    files = [
        (MODULE_FILE, module_bytes, True),
        ("pyselvex.pyi", stub, False),
        ("pyselvex-stubs/__init__.pyi", stub, False),
        # Marks the stub package as complete. A py.typed at the top of
        # site-packages would be a file every such wheel claims.
        ("pyselvex-stubs/py.typed", b"", False),
        (f"{dist_info}/METADATA", metadata(version).encode(), False),
        (f"{dist_info}/WHEEL", wheel_file().encode(), False),
    ]
    record_name = f"{dist_info}/RECORD"
    record = "\n".join([record_line(name, data) for name, data, _ in files] + [f"{record_name},,"])
    files.append((record_name, (record + "\n").encode(), False))
    return files


# ---- The PEP 517 hooks ----

def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = project_version()
    module = build_module(config_settings)
    name = wheel_name(version)
    os.makedirs(wheel_directory, exist_ok=True)
    write_wheel(os.path.join(wheel_directory, name), wheel_contents(module, version))
    return name


def sdist_files():
    """The files under version control, or, outside a git checkout, every file
    but build output."""
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode().split("\0")
        return sorted(name for name in listed if name and os.path.isfile(os.path.join(ROOT, name)))
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for folder, subfolders, names in os.walk(ROOT):
        relative = os.path.relpath(folder, ROOT)
        subfolders[:] = [d for d in subfolders
                         if not (relative == "." and (d.startswith("build") or d in ("dist", ".git")))
                         and d != "__pycache__"]
        found += [os.path.normpath(os.path.join(relative, name)) for name in names]
    return sorted(found)


def build_sdist(sdist_directory, config_settings=None):
    version = project_version()
    base = f"{NAME}-{version}"
    name = f"{base}.tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for relative in sdist_files():
            sdist.add(os.path.join(ROOT, relative), arcname=f"{base}/{relative}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = metadata(version).encode()
        info.size = len(data)
        info.mode = 0o644
        sdist.addfile(info, io.BytesIO(data))
    return name
