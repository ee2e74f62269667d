# SPDX-License-Identifier: MIT
"""An OME-Zarr image (NGFF 0.4) as a lazy dask array, with its axes and
their scales and units: what veltra-stack stores for an OUTPUT ending in
.zarr, or any such image."""
import collections
import json
import os

Image = collections.namedtuple("Image", "array axes scale units channels")
Image.__doc__ = """An OME-Zarr image at one level: array (dask, lazy), axes
("TCZYX", as many as it has), scale (each axis's step: seconds, 1 for
channels, micrometres or whatever unit names), units (each axis's unit, or
None) and channels (the channels' names, where the store has them)."""


def open_zarr(path, level=0):
    """The image of the OME-Zarr store at path, at level (0: the image,
    1, 2, ...: each binned 2 x 2 from the one above) as dask.array.from_zarr
    reads it; ValueError where path holds no multiscale image or no such
    level."""
    import dask.array
    try:
        with open(os.path.join(path, ".zattrs"), encoding="utf-8") as f:
            attributes = json.load(f)
        multiscale = attributes["multiscales"][0]
    except (OSError, ValueError, KeyError, IndexError) as error:
        raise ValueError(f"{os.fspath(path)}: no OME-Zarr image ({error})") from None
    datasets = multiscale["datasets"]
    if not 0 <= level < len(datasets):
        raise ValueError(f"{os.fspath(path)}: no level {level}; it has {len(datasets)}")
    dataset = datasets[level]
    scale = next(t["scale"] for t in dataset["coordinateTransformations"] if t["type"] == "scale")
    axes = multiscale["axes"]
    channels = [channel.get("label") for channel in attributes.get("omero", {}).get("channels", [])]
    array = dask.array.from_zarr(os.path.join(path, dataset["path"]))
    return Image(array, "".join(axis["name"].upper() for axis in axes), tuple(scale),
                 tuple(axis.get("unit") for axis in axes), channels)
