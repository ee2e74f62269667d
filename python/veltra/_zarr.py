# SPDX-License-Identifier: MIT
"""An OME-Zarr image (NGFF 0.4) as a lazy dask array, with its axes and
their scales and units: what veltra-stack stores for an OUTPUT ending in
.zarr, or any such image."""
import collections
import json
import os

class Image(collections.namedtuple("Image", "array axes scale units channels")):
    """An OME-Zarr image at one level: array (dask, lazy), axes ("TCZYX",
    as many as it has), scale (each axis's step: seconds, 1 for channels,
    micrometres or whatever unit names), units (each axis's unit, or None)
    and channels (the channels' names, where the store has them). Besides,
    times: each plane's time in seconds from the first frame's, a numpy
    array over the axes before Y and X, where veltra-stack stored them
    (--times); else None."""
    times = None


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
    image = Image(array, "".join(axis["name"].upper() for axis in axes), tuple(scale),
                  tuple(axis.get("unit") for axis in axes), channels)
    times = attributes.get("veltra", {}).get("times")
    if times is not None:
        import numpy
        image.times = numpy.array(times, dtype=numpy.float64).reshape(array.shape[:-2])
    return image
