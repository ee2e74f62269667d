# SPDX-License-Identifier: MIT
"""veltra.open_zarr over veltra-stack's stores: the array, its axes,
scales, units and channels, equal to the experiment's frames as
veltra.series arranges them; and in parallel under dask.distributed."""
import os

import numpy
import pytest

import veltra
from conftest import program, run

dask = pytest.importorskip("dask.array", reason="python3-dask is not installed")
pytest.importorskip("zarr", reason="python3-zarr is not installed")


def experiment(make):
    for c in ("GFP", "DAPI"):
        for z in (1, 2):
            for t in (1, 2, 3):
                make(os.path.join("day1", f"exp_{c}_z{z}_t{t}.kav"), 12, 10, "--pattern", "random")


@pytest.mark.parametrize("chunks", [["--compress", "deflate"], ["--compress", "blosc", "--chunk", "4x5"],
                                    ["--ngff", "0.5", "--compress", "blosc", "--chunk", "4x5"]])
def test_a_store_as_its_frames(make, tmp_path, chunks):
    experiment(make)
    store = tmp_path / "day1.zarr"
    result = run(program("VELTRA_STACK"), "--dimensions", "exp_{c}_z{z}_t{t}.kav", "--channels", "DAPI,GFP",
                 "--levels", "2", "--pixel-size", "0.5um", "--z-step", "1.5um", "--interval", "10",
                 *chunks, store, tmp_path / "day1")
    assert result.returncode == 0, result.stderr
    image = veltra.open_zarr(store)
    assert (image.axes, image.array.shape) == ("TCZYX", (3, 2, 2, 10, 12))
    assert image.scale == (10, 1, 1.5, 0.5, 0.5)
    assert image.units == ("second", None, "micrometer", "micrometer", "micrometer")
    assert image.channels == ["DAPI", "GFP"]
    assert image.times is None  # an interval, no times of its own
    frames = veltra.series(tmp_path / "day1", dimensions="exp_{c}_z{z}_t{t}.kav", channels=["DAPI", "GFP"])
    assert numpy.array_equal(image.array.compute(), frames.compute())
    half = veltra.open_zarr(store, level=1)
    assert (half.array.shape, half.scale) == ((3, 2, 2, 5, 6), (10, 1, 1.5, 1.0, 1.0))
    with pytest.raises(ValueError, match="no level 2; it has 2"):
        veltra.open_zarr(store, level=2)
    with pytest.raises(ValueError, match="no OME-Zarr image"):
        veltra.open_zarr(tmp_path / "day1")


def test_each_planes_time_as_veltra_times_gives_it(make, tmp_path):
    experiment(make)
    folder = tmp_path / "day1"
    for k, name in enumerate(sorted(os.listdir(folder))):
        os.utime(folder / name, ns=(0, 1700000000_000000000 + 1_250_000_000 * k))
    store = tmp_path / "timed.zarr"
    pattern = "exp_{c}_z{z}_t{t}.kav"
    result = run(program("VELTRA_STACK"), "--dimensions", pattern, "--times", "mtime", store, folder)
    assert result.returncode == 0, result.stderr
    image = veltra.open_zarr(store)
    expected = veltra.times(folder, "mtime", dimensions=pattern)
    assert image.times.shape == image.array.shape[:3] == expected.shape
    numpy.testing.assert_allclose(image.times, expected, atol=1e-6)
    # Still five fields to unpack, as before.
    array, axes, scale, units, channels = image
    assert axes == "TCZYX"


def test_reduced_in_parallel_by_a_local_cluster(make, tmp_path):
    distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed")
    experiment(make)
    store = tmp_path / "day1.zarr"
    result = run(program("VELTRA_STACK"), "--dimensions", "exp_{c}_z{z}_t{t}.kav", store, tmp_path / "day1")
    assert result.returncode == 0, result.stderr
    image = veltra.open_zarr(store)
    with distributed.Client(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None):
        means = image.array.mean(axis=(0, 3, 4)).compute()
    assert numpy.allclose(means, numpy.asarray(image.array).mean(axis=(0, 3, 4)))
