# SPDX-License-Identifier: MIT
"""The reader's tests take the package from this checkout, and the programs
they compare it with from the build: VELTRA, VELTRA_STACK and MAKE_KAVIO
name them."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# No program the tests run may hang them.
RUN_LIMIT = 120


def program(name):
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} does not name the program (the build's test command sets it)")
    return path


def run(*arguments, **options):
    return subprocess.run([str(a) for a in arguments], capture_output=True, timeout=RUN_LIMIT, **options)


@pytest.fixture
def make(tmp_path):
    """make(name, width, height, *options): a Kavio file of the project's own
    fixture writer, below the test's folder."""
    writer = program("MAKE_KAVIO")

    def make_file(name, width, height, *options):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        result = run(writer, path, width, height, *options)
        assert result.returncode == 0, result.stderr
        return path
    return make_file
