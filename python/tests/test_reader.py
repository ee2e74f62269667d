# SPDX-License-Identifier: MIT
"""veltra.memmap, read and header against veltra's own reading of the same
files: every pixel as veltra stores it at 16 bits, the header's fields, and
each failure the reader detects, with veltra's result code."""
import os
import re
import subprocess
import sys

import numpy
import pytest
import tifffile

import veltra
from conftest import RUN_LIMIT, program, run


def veltra_tiff(source, tmp_path):
    out = tmp_path / "reference.tif"
    result = run(program("VELTRA"), source, out, 0, 0, 16)
    assert result.returncode == 0, result.stderr
    return tifffile.imread(out)


@pytest.mark.parametrize("width, height, options", [
    (7, 5, ["--pattern", "random"]),
    (1, 1, []),
    (301, 1, ["--pattern", "random", "--highest", "65535"]),
    (1, 40, ["--pattern", "rings"]),
    (33, 17, ["--pattern", "random", "--comment", "exposure 20 ms", "--trailing", "7"]),
    # A comment past the low byte of its length.
    (9, 3, ["--pattern", "random", "--comment", "c" * 300]),
])
def test_every_pixel_as_veltra_stores_it(make, tmp_path, width, height, options):
    source = make("frame.kav", width, height, *options)
    expected = veltra_tiff(source, tmp_path)
    mapped = veltra.memmap(source)
    assert isinstance(mapped, numpy.memmap)
    assert mapped.dtype == numpy.dtype("<u2") and mapped.shape == (height, width)
    assert not mapped.flags.writeable
    numpy.testing.assert_array_equal(mapped, expected)
    read = veltra.read(source)
    assert not isinstance(read, numpy.memmap) and read.flags.writeable
    numpy.testing.assert_array_equal(read, expected)


def test_header_fields(make):
    source = make("frame.kav", 6, 4, "--comment", "Zelle µ 2\nexposure 20 ms")
    with open(source, "r+b") as f:
        f.seek(8)
        f.write(bytes(range(56)))
    assert veltra.header(source) == veltra.Header(6, 4, "Zelle µ 2\nexposure 20 ms", bytes(range(56)))
    latin = make("latin.kav", 2, 2, "--comment", "\xb5m".encode("latin-1").decode("utf-8", "surrogateescape"))
    assert veltra.header(latin).comment == "µm"
    assert veltra.header(make("none.kav", 2, 2)).comment == ""


# What veltra says of each: "something wrong -- return value is N".
DAMAGED = [
    ("short header", (8, 8, "--cut", str(64 + 128 - 10)), -1, "shorter than a Kavio header"),
    ("empty", (8, 8, "--cut", str(64 + 128)), -1, "shorter than a Kavio header"),
    ("wrong magic", (8, 8, "--magic", "MI"), -11, "not a Kavio image file"),
    ("comment past the end", (8, 8, "--comment", "abc", "--comment-length", "5000"), -13, "comment runs past"),
    ("pixels past the end", (8, 8, "--cut", "1"), 1, "pixel block runs past"),
    ("negative width", (-3, 4), 1, "no pixel block of -3 x 4"),
]


@pytest.mark.parametrize("case, arguments, code, what", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_each_failure_named_with_veltras_code(make, tmp_path, case, arguments, code, what):
    source = make("bad.kav", *arguments)
    said = run(program("VELTRA"), source, tmp_path / "out.tif", 0, 0, 16).stdout.decode()
    assert said.endswith(f"return value is {code}"), said
    for function in (veltra.memmap, veltra.read, veltra.header):
        with pytest.raises(veltra.KavioError) as raised:
            function(source)
        assert raised.value.code == code and raised.value.path == source
        assert str(source) in str(raised.value) and what in str(raised.value)


def test_a_file_that_cannot_be_opened_is_the_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        veltra.memmap(tmp_path / "missing.kav")
    assert "missing.kav" in str(raised.value)


def test_both_dimensions_negative_is_no_frame(make):
    # veltra's reader takes the pixel count, 12, and its conversion then
    # fails; here no array of a negative size can be made, so it is refused.
    with pytest.raises(veltra.KavioError) as raised:
        veltra.memmap(make("bad.kav", -3, -4))
    assert raised.value.code == 1


@pytest.mark.parametrize("width, height", [(0, 5), (5, 0), (0, 0)])
def test_a_frame_without_pixels_is_an_empty_array(make, width, height):
    source = make("empty.kav", width, height)
    for pixels in (veltra.memmap(source), veltra.read(source)):
        assert pixels.shape == (height, width) and pixels.dtype == numpy.dtype("<u2")


def test_installs_offline_with_pip(tmp_path, make):
    package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    copy = tmp_path / "python"
    subprocess.run(["cp", "-r", package, copy], check=True)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", tmp_path / "env"], check=True,
                   timeout=RUN_LIMIT)
    python = tmp_path / "env" / "bin" / "python"
    installed = run(python, "-m", "pip", "install", "--no-index", "--no-build-isolation", copy)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    source = make("frame.kav", 3, 2, "--pattern", "values:1,2,3,4,5,6")
    used = run(python, "-c", "import sys, veltra; print(veltra.read(sys.argv[1]).tolist(), veltra.__file__)",
               source, cwd=tmp_path)
    assert used.returncode == 0, used.stderr
    assert used.stdout.decode().startswith("[[1, 2, 3], [4, 5, 6]] " + str(tmp_path / "env"))


def test_the_package_carries_the_projects_version():
    expected = os.environ.get("VELTRA_VERSION")
    if not expected:
        pytest.skip("VELTRA_VERSION does not name the project's version (the build's test command sets it)")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pyproject.toml")) as f:
        assert re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1) == expected
    assert veltra.__version__ == expected
