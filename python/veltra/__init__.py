# SPDX-License-Identifier: MIT
"""Kavio frames straight into numpy, and a folder of them into dask.

    frame = veltra.memmap("scan.kav")      # (height, width) uint16, mapped read-only
    info = veltra.header("scan.kav")       # width, height, comment, reserved
    movie = veltra.series("scans/day1")    # (frames, height, width), lazy
    cells = veltra.series("day1", dimensions="exp_p{p}_{c}_z{z}_t{t}.kav")  # P, T, C, Z, Y, X
    image = veltra.open_zarr("day1.zarr")  # image.array (dask), image.axes "TCZYX", image.scale, image.units
"""
from ._reader import Header, KavioError, header, memmap, read
from ._dimensions import DimensionsError
from ._series import FrameSizeError, frame_paths, glob_matches, natural_key, series, series_axes, times
from ._zarr import Image, open_zarr

__all__ = ["Header", "KavioError", "FrameSizeError", "DimensionsError", "header", "memmap", "read", "series",
           "series_axes", "times", "frame_paths", "glob_matches", "natural_key", "Image", "open_zarr"]
__version__ = "1.2.0"
