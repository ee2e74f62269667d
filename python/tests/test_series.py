# SPDX-License-Identifier: MIT
"""veltra.series against veltra-stack: the same frames in the same order,
each page equal, and lazy: only the frames a computation touches are
opened."""
import json
import os
import subprocess
import sys

import numpy
import pytest
import tifffile

import veltra
from conftest import RUN_LIMIT, program, run

dask = pytest.importorskip("dask.array", reason="python3-dask is not installed")


def stack_order(folder, *options):
    """The frames veltra-stack would store, in its order (its -n listing)."""
    result = run(program("VELTRA_STACK"), "-n", *options, os.path.join(folder, "unused.tif"), folder)
    assert result.returncode == 0, result.stderr
    return [line for line in result.stdout.decode().splitlines() if not line.startswith("->")]


def test_series_equals_the_stack_page_by_page(make, tmp_path):
    for name in ["frame_10.kav", "frame_2.kav", "frame_1.kav", "late/frame_3.kav", "skip_me.kav"]:
        make(os.path.join("day1", name), 9, 7, "--pattern", "random", "--comment", name)
    (tmp_path / "day1" / "notes.txt").write_text("not a frame\n")
    folder = tmp_path / "day1"
    stack = tmp_path / "stack.tif"
    made = run(program("VELTRA_STACK"), "-q", "--exclude", "skip*", stack, folder)
    assert made.returncode == 0, made.stderr
    movie = veltra.series(folder, exclude=["skip*"])
    assert movie.shape == (4, 7, 9) and movie.dtype == numpy.dtype("<u2")
    assert movie.chunks == ((1, 1, 1, 1), (7,), (9,))
    pages = tifffile.imread(stack)
    assert pages.shape == movie.shape
    for index in range(len(pages)):
        numpy.testing.assert_array_equal(movie[index].compute(), pages[index])
    assert veltra.frame_paths(folder, exclude=["skip*"]) == stack_order(folder, "--exclude", "skip*")


NAMES = ["f1", "f01", "f001", "f2", "f10", "F3", "a-5", "a5", "a.5", "x9y", "x10y", "x010y", "z", "é1", "e2",
         "9", "10", "sub/f3", "sub/deeper/f0", "[x]", "a b"]
FILTERS = [
    [],
    ["--include", "f[0-1]*", "--exclude", "*"],
    ["--include", "?1", "--exclude", "*"],
    ["--exclude", "[!f]*"],
    ["--exclude", "[]x]*"],
    ["--include", "sub/**", "--exclude", "*/*", "--include", "x*", "--exclude", "*"],
    ["--exclude", "*\\"],
    ["--exclude", "\\[x]"],
    ["--exclude", "sub/*"],
    ["--exclude", "s*/f3"],
    ["--include", "é*", "--exclude", "*"],
    ["--include", "[a-c-e]*", "--exclude", "*"],
    # Includes alone: what they name, nothing else.
    ["--include", "f*"],
    ["--include", "sub/**", "--include", "x*"],
    ["--include", "z", "--exclude", "f*"],
]


@pytest.mark.parametrize("options", FILTERS, ids=[" ".join(f) or "none" for f in FILTERS])
def test_order_and_filters_as_veltra_stack_takes_them(make, tmp_path, options):
    for name in NAMES:
        make(os.path.join("frames", name), 2, 2)
    folder = str(tmp_path / "frames")
    filters = [(options[i][2:], options[i + 1]) for i in range(0, len(options), 2)]
    assert veltra.frame_paths(folder, filters=filters) == stack_order(folder, *options)


@pytest.mark.parametrize("kinds", [{".kav": 3, ".raw": 1, ".txt": "notes"}, {".raw": 2, ".kav": 2, ".txt": 1},
                                   {"": 2, ".kav": 1}], ids=["most", "tied", "bare"])
def test_the_frames_are_named_as_most_are_as_veltra_stack_takes_them(make, tmp_path, kinds):
    # Lab notes that begin as a Kavio file does are no frame: below a
    # folder, only files named as most of its frames are.
    folder = tmp_path / "frames"
    for extension, count in kinds.items():
        if count == "notes":
            folder.mkdir(exist_ok=True)
            (folder / f"notes{extension}").write_text("IMAGING SESSION 3\n")
            continue
        for i in range(count):
            make(os.path.join("frames", f"f{i}{extension}"), 2, 2)
    expected = stack_order(str(folder))
    assert veltra.frame_paths(str(folder)) == expected
    assert len(expected) == max(c for c in kinds.values() if isinstance(c, int))


@pytest.mark.parametrize("options", [[], ["--exclude", "loop*"]], ids=["all", "excluded"])
def test_a_loop_of_links_is_passed_over_as_veltra_stack_does(make, tmp_path, options):
    make(os.path.join("frames", "a.kav"), 2, 2)
    folder = tmp_path / "frames"
    os.symlink("loop2", folder / "loop1")
    os.symlink("loop1", folder / "loop2")
    filters = [(options[i][2:], options[i + 1]) for i in range(0, len(options), 2)]
    assert veltra.frame_paths(str(folder), filters=filters) == stack_order(str(folder), *options)
    assert veltra.series(folder, filters=filters).shape == (1, 2, 2)


def test_a_computed_chunk_outlives_its_file_cut_short(make, tmp_path):
    # In a process of its own: a chunk mapped to its file would die of
    # SIGBUS there once the file is cut short.
    path = make(os.path.join("frames", "a.kav"), 512, 512, "--pattern", "random")
    code = (f"import os, veltra\n"
            f"frame = veltra.series([{str(path)!r}])[0].compute()\n"
            f"os.truncate({str(path)!r}, 100)\n"
            f"print(int(frame.sum()))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=RUN_LIMIT,
                            env={**os.environ, "PYTHONPATH": os.path.join(os.path.dirname(veltra.__file__), "..")})
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert int(result.stdout) > 0


def test_a_list_keeps_its_order(make):
    paths = [make(name, 3, 3, "--pattern", "random") for name in ["b.kav", "a.kav", "c.kav"]]
    movie = veltra.series(paths).compute()
    for index, path in enumerate(paths):
        numpy.testing.assert_array_equal(movie[index], veltra.read(path))


def test_a_frame_of_another_size_is_named(make, tmp_path):
    # It sorts first, yet the others agree on their size.
    make("exp/t1.kav", 4, 4)
    for i in range(2, 5):
        make(f"exp/t{i}.kav", 8, 6)
    with pytest.raises(veltra.FrameSizeError) as raised:
        veltra.series(tmp_path / "exp")
    assert raised.value.path == str(tmp_path / "exp" / "t1.kav")
    assert str(raised.value).endswith("t1.kav: 4 x 4 does not match the series' 8 x 6")


@pytest.mark.parametrize("hole", ["empty", "zeros", "dangling link", "fifo"])
def test_a_frame_never_written_is_no_hole(make, tmp_path, hole):
    for i in (1, 2, 4):
        make(f"run/frame_{i}.kav", 8, 8)
    missing = tmp_path / "run" / "frame_3.kav"
    if hole == "dangling link":
        missing.symlink_to(tmp_path / "nowhere.kav")
    elif hole == "fifo":
        os.mkfifo(missing)
    else:
        with open(missing, "wb") as f:
            f.truncate(0 if hole == "empty" else 64 + 128)
    with pytest.raises((veltra.KavioError, FileNotFoundError)) as raised:
        veltra.series(tmp_path / "run")
    assert "frame_3.kav" in str(raised.value)
    assert len(veltra.series(tmp_path / "run", exclude=["frame_3.kav"])) == 3


def test_damaged_frame_named(make, tmp_path):
    make("run/frame_1.kav", 8, 8)
    make("run/frame_2.kav", 8, 8, "--cut", "3")
    with pytest.raises(veltra.KavioError) as raised:
        veltra.series(tmp_path / "run")
    assert raised.value.path == str(tmp_path / "run" / "frame_2.kav") and raised.value.code == 1


def test_sliced_and_reduced_touching_only_its_frames(make, tmp_path):
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(2000):
        with open(folder / f"f_{i}.kav", "wb") as f:
            f.write(b"IM\0\0\x04\0\x03\0" + bytes(56) + numpy.full(12, i, "<u2").tobytes())
    movie = veltra.series(folder)
    assert movie.shape == (2000, 3, 4) and movie.npartitions == 2000
    # Every frame but those of the slice is gone: computing the slice must
    # not open them.
    for i in range(2000):
        if not 500 <= i < 510:
            os.remove(folder / f"f_{i}.kav")
    part = movie[500:510]
    assert int(part.sum().compute()) == 12 * sum(range(500, 510))
    numpy.testing.assert_array_equal(part.max(axis=(1, 2)).compute(), numpy.arange(500, 510))
    with pytest.raises(FileNotFoundError):
        movie[0].compute()


def test_a_frame_rewritten_after_the_series_was_made_is_refused(make, tmp_path):
    make("run/a.kav", 8, 8)
    movie = veltra.series(tmp_path / "run")
    make("run/a.kav", 4, 4)
    with pytest.raises(veltra.FrameSizeError):
        movie.compute()


def test_written_to_zarr(make, tmp_path):
    pytest.importorskip("zarr", reason="python3-zarr is not installed")
    for i in range(3):
        make(f"run/f{i}.kav", 5, 4, "--pattern", "random")
    movie = veltra.series(tmp_path / "run")
    movie.to_zarr(str(tmp_path / "run.zarr"))
    numpy.testing.assert_array_equal(dask.from_zarr(str(tmp_path / "run.zarr")).compute(), movie.compute())


def test_without_dask_the_call_says_so(make, tmp_path):
    source = make("a.kav", 2, 2)
    code = ("import sys; sys.modules['dask'] = None; sys.modules['dask.array'] = None\n"
            "import veltra\n"
            "print(veltra.read(sys.argv[1]).shape)\n"
            "try:\n    veltra.series([sys.argv[1]])\nexcept ImportError as e:\n    print(e)\n")
    package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    result = subprocess.run([sys.executable, "-c", code, str(source)], capture_output=True, text=True,
                            timeout=RUN_LIMIT, env=dict(os.environ, PYTHONPATH=package))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "(2, 2)\nveltra.series needs dask: Debian's python3-dask, or pip install 'dask[array]'\n"


def test_series_by_dimensions_equals_the_hyperstacks_plane_by_plane(make, tmp_path):
    places = [(p, c, z, t) for p in (1, 2) for c in ("GFP", "DAPI") for z in (1, 2, 3) for t in (1, 2)]
    for p, c, z, t in places:
        make(os.path.join("day1", f"exp_p{p}_{c}_z{z:02}_t{t:0{t}}.kav"), 6, 4, "--pattern", "random")
    make(os.path.join("day1", "overview.kav"), 6, 4)
    folder = tmp_path / "day1"
    pattern = "exp_p{p}_{c}_z{z}_t{t}.kav"
    made = run(program("VELTRA_STACK"), "-q", "--dimensions", pattern, "--channels", "DAPI,GFP",
               tmp_path / "s_p{p}.tif", folder)
    assert made.returncode == 0, made.stderr
    cells = veltra.series(folder, dimensions=pattern, channels=["DAPI", "GFP"])
    assert veltra.series_axes(pattern) == "PTCZYX"
    assert cells.shape == (2, 2, 2, 3, 4, 6) and cells.chunks[:4] == ((1, 1), (1, 1), (1, 1), (1, 1, 1))
    for p in (1, 2):
        hyperstack = tifffile.imread(tmp_path / f"s_p{p}.tif")  # T, Z, C, Y, X
        numpy.testing.assert_array_equal(cells[p - 1].compute(), hyperstack.transpose(0, 2, 1, 3, 4))
    one = veltra.series(folder, dimensions="exp_p1_{c}_z{z}_t{t}.kav")
    assert veltra.series_axes("exp_p1_{c}_z{z}_t{t}.kav") == "TCZYX" and one.shape == (2, 2, 3, 4, 6)
    # Natural order of the names: DAPI before GFP.
    numpy.testing.assert_array_equal(one.compute(), cells[0].compute())
    os.remove(folder / "exp_p2_GFP_z02_t02.kav")
    with pytest.raises(veltra.DimensionsError, match="no frame is the one of position 2, time 2, channel GFP, z 2"):
        veltra.series(folder, dimensions=pattern)
    for bad, said in (("exp_*.kav", "it has no field"), ("{z}_{z}", "is in it twice"), ("{x}", "opens no field")):
        with pytest.raises(veltra.DimensionsError, match=said):
            veltra.series(folder, dimensions=bad)


@pytest.mark.parametrize("pattern, names", [
    # '?' is one character, of one byte or several, or one byte of a name
    # that is not UTF-8.
    ("exp?_t{t}.kav", ["expa_t1.kav", "exp\u00e9_t2.kav", os.fsdecode(b"exp\xe9_t3.kav"), "expab_t4.kav"]),
    # A number of at most 18 digits beyond its leading zeros.
    ("f_t{t}.kav", ["f_t1.kav", "f_t0000000000000000002.kav", "f_t123456789012345678.kav",
                    "f_t1234567890123456789.kav"]),
    ("*{t}.kav", ["a1234567890123456789.kav"]),
    ("c{c}_t{t}.kav", ["c01_t1.kav", "c2_t1.kav", "cGFP-1_t1.kav"]),
    # A folder per position: the path below the folder named, no '*' or
    # '?' across a '/'.
    ("Pos{p}/img_t{t}.kav", ["Pos0/img_t1.kav", "Pos0/img_t2.kav", "Pos1/img_t1.kav", "Pos1/img_t2.kav",
                             "Pos1/old/img_t3.kav", "img_t4.kav"]),
    ("*/t{t}_{c}.kav", ["a/t1_DAPI.kav", "a/t1_GFP.kav", "a/b/t2_DAPI.kav", "a/b/t2_GFP.kav"]),
    ("s?/t{t}.kav", ["s1/t1.kav", "s1/t2.kav", "s1/x/t3.kav"]),
    ("s{p}/*/t{t}.kav", ["s1/a/t1.kav", "s2/a/t1.kav", "s1/t2.kav"]),
    ("/t{t}.kav", ["t1.kav"]),
])
def test_dimensions_take_the_frames_veltra_stack_takes(make, tmp_path, pattern, names):
    for name in names:
        make(os.path.join("in", name), 4, 3)
    folder = tmp_path / "in"
    from veltra._dimensions import arrange
    from veltra._series import below_folders, frame_paths
    listed = frame_paths(os.fspath(folder))
    try:
        arranged = arrange(listed, pattern, below=below_folders(os.fspath(folder), listed))[0]
        taken = [arranged[place] for place in sorted(arranged, key=lambda k: (k[0], k[1], k[3], k[2]))]
    except veltra.DimensionsError:
        taken = None
    output = tmp_path / ("unused_{p}.tif" if "{p}" in pattern else "unused.tif")
    result = run(program("VELTRA_STACK"), "-n", "--dimensions", pattern, output, folder)
    if taken is None:
        assert result.returncode != 0, result.stdout
        return
    assert result.returncode == 0, result.stderr
    shown = [line for line in result.stdout.decode("utf-8", "surrogateescape").splitlines()
             if line.startswith(os.fspath(folder))]
    assert shown == taken


def test_times_as_veltra_stack_takes_them(make, tmp_path):
    for p in (1, 2):
        for t in (1, 2, 3):
            for c in (1, 2):
                seconds = 7.5 * t + c + p + 0.1
                path = make(os.path.join("run", f"p{p}_c{c}_t{t}.kav"), 4, 3, "--comment",
                            f"t={seconds:.1f}s at=2026-03-01T13:00:{seconds:04.1f}+01:00")
                os.utime(path, ns=(0, 1700000000123456789 + 10**9 * (t * 4 + c) + p))
    folder = tmp_path / "run"
    pattern = "p{p}_c{c}_t{t}.kav"
    for mode in ("mtime", "comment:t=([0-9.]+)s", r"comment:at=(\S+)"):
        log = tmp_path / "log"
        made = run(program("VELTRA_STACK"), "-q", "--times", mode, "--log", log, "--dimensions", pattern,
                   tmp_path / "s_p{p}.tif", folder)
        assert made.returncode == 0, made.stderr
        logged = {}
        for line in map(json.loads, log.read_text().splitlines()):
            if "input" in line:
                logged[os.path.basename(line["input"])] = line["time"]
        found = veltra.times(folder, mode, dimensions=pattern)
        assert found.shape == (2, 3, 2, 1)
        for p in (1, 2):
            for t in (1, 2, 3):
                for c in (1, 2):
                    assert found[p - 1, t - 1, c - 1, 0] == pytest.approx(logged[f"p{p}_c{c}_t{t}.kav"], abs=1e-9)
    flat = veltra.times(folder, "mtime", include=["p1_c1_*"])
    numpy.testing.assert_allclose(flat, [0, 4, 8])
    with pytest.raises(ValueError, match="gives no time"):
        veltra.times(folder, "comment:x=([0-9]+)")
