# SPDX-License-Identifier: MIT
"""Kavio frames straight into numpy, and a folder of them into dask.

    frame = veltra.memmap("scan.kav")      # (height, width) uint16, mapped read-only
    info = veltra.header("scan.kav")       # width, height, comment, reserved
    movie = veltra.series("scans/day1")    # (frames, height, width), lazy
"""
from ._reader import Header, KavioError, header, memmap, read
from ._series import FrameSizeError, frame_paths, glob_matches, natural_key, series

__all__ = ["Header", "KavioError", "FrameSizeError", "header", "memmap", "read", "series", "frame_paths",
           "glob_matches", "natural_key"]
__version__ = "1.2.0"
