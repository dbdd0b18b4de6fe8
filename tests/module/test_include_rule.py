"""The pybind11 include rule, as the build enforces it: the prelude first in every translation unit,
and no other file including pybind11.

A small CMake project builds one probe target under the same rule as the extension (the real
cmake/include_rule.cmake and src/module/prelude.hpp), so a case fails only where the rule says."""

import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from sanitizer_run import without_preload

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
RULE = ROOT / "cmake" / "include_rule.cmake"

# A build check: where the package is installed from a wheel alone (no build tools), it skips.
pybind11 = pytest.importorskip("pybind11", reason="needs the build tools (pybind11, cmake)")
pytestmark = pytest.mark.skipif(
    shutil.which("cmake") is None or not RULE.is_file(), reason="needs cmake and the source tree"
)

PROJECT = """\
cmake_minimum_required(VERSION 3.18)
project(probe LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Python COMPONENTS Interpreter Development.Module REQUIRED)
find_package(pybind11 CONFIG REQUIRED)
include("{rule}")
add_library(probe OBJECT probe/probe.cpp)
target_include_directories(probe PRIVATE "{src}" probe)
target_link_libraries(probe PRIVATE pybind11::headers Python::Module)
corvane_prelude_first(probe "{prelude}" probe)
"""

# The build tools run as in a real build, without a sanitizer runtime that a test run preloads.
TOOL_ENV = without_preload()

# Uses the object layer without naming the prelude: the build reads it first anyway.
GOOD = "py::object probe() { return py::none(); }\n"


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    root = tmp_path_factory.mktemp("include-rule")
    (root / "probe").mkdir()
    (root / "probe" / "probe.cpp").write_text(GOOD)
    prelude = SRC / "module" / "prelude.hpp"
    (root / "CMakeLists.txt").write_text(
        PROJECT.format(rule=RULE.as_posix(), src=SRC.as_posix(), prelude=prelude.as_posix())
    )
    generator = "Ninja" if shutil.which("ninja") else "Unix Makefiles"
    subprocess.run(
        [
            "cmake",
            "-S",
            str(root),
            "-B",
            str(root / "build"),
            "-G",
            generator,
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        ],
        check=True,
        capture_output=True,
        text=True,
        timeout=300,
        env=TOOL_ENV,
    )
    return root


def build(root, files):
    folder = root / "probe"
    for old in folder.iterdir():
        old.unlink()
    for name, text in files.items():
        (folder / name).write_text(textwrap.dedent(text))
    return subprocess.run(
        ["cmake", "--build", str(root / "build")], capture_output=True, text=True, timeout=300, env=TOOL_ENV
    )


@pytest.mark.parametrize(
    "files, fault",
    [
        ({"probe.cpp": GOOD}, None),
        # A pybind11 header in a feature file, after the prelude: refused before anything compiles.
        ({"probe.cpp": "#include <pybind11/numpy.h>\n" + GOOD}, "probe.cpp:1: `#include <pybind11/numpy.h>`"),
        # In a header that is only included, with spaces in the directive and quotes.
        (
            {
                "probe.cpp": '#include "probe.hpp"\n' + GOOD,
                "probe.hpp": '#pragma once\n// helpers\n  #  include "pybind11/stl.h"\n',
            },
            'probe.hpp:3: `#  include "pybind11/stl.h"`',
        ),
        # A header named in a comment is no include.
        ({"probe.cpp": "// built on #include <pybind11/pybind11.h> by the prelude\n" + GOOD}, None),
    ],
    ids=["prelude-only", "feature-file", "header", "comment"],
)
def test_only_the_prelude_includes_pybind11(probe, files, fault):
    run = build(probe, files)
    if fault is None:
        assert run.returncode == 0, run.stdout + run.stderr
        return
    assert run.returncode != 0
    output = run.stdout + run.stderr
    assert fault in output, output
    assert "only module/prelude.hpp includes pybind11" in output
    assert "break the pybind11 include rule" in output


def test_prelude_refuses_to_follow_pybind11(tmp_path):
    # Outside the build's force-include, a translation unit that reads pybind11 first stops at
    # the prelude's own guard.
    unit = tmp_path / "unit.cpp"
    unit.write_text('#include <pybind11/pybind11.h>\n#include "module/prelude.hpp"\n')
    compiler = shutil.which("c++") or pytest.skip("needs a C++ compiler")
    command = [
        compiler,
        "-std=c++20",
        "-fsyntax-only",
        f"-I{SRC}",
        f"-I{pybind11.get_include()}",
        f"-I{sysconfig.get_paths()['include']}",
        str(unit),
    ]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300, env=TOOL_ENV)
    assert run.returncode != 0
    assert "module/prelude.hpp must come before any pybind11 header" in run.stderr
    # The same unit in the right order compiles: the guard is what stopped it.
    unit.write_text('#include "module/prelude.hpp"\n#include <pybind11/pybind11.h>\n')
    run = subprocess.run(command, capture_output=True, text=True, timeout=300, env=TOOL_ENV)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize(
    "exclude, fault",
    [
        # The extension's scan of src/ leaves the evaluator's folder, which has a prelude of its own...
        ("other", None),
        # ...and without the exclusion, that prelude is a file that breaks the extension's rule.
        ("", "other/prelude.hpp:1: `#include <pybind11/pybind11.h>`"),
    ],
)
def test_a_folder_with_a_prelude_of_its_own_is_left_out_of_the_scan(tmp_path, exclude, fault):
    (tmp_path / "module").mkdir()
    (tmp_path / "module" / "prelude.hpp").write_text("#include <pybind11/pybind11.h>\n")
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "prelude.hpp").write_text("#include <pybind11/pybind11.h>\n")
    command = [
        "cmake",
        f"-DPRELUDE={tmp_path / 'module' / 'prelude.hpp'}",
        f"-DSOURCE_DIR={tmp_path}",
        f"-DSTAMP={tmp_path / 'stamp'}",
        f"-DEXCLUDE={tmp_path / exclude if exclude else ''}",
        "-P",
        str(RULE),
    ]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300, env=TOOL_ENV)
    if fault is None:
        assert run.returncode == 0, run.stdout + run.stderr
        return
    assert run.returncode != 0
    assert fault in run.stdout + run.stderr
