# SPDX-License-Identifier: MIT
"""An OME-Zarr image (NGFF 0.4 on Zarr 2, or 0.5 on Zarr 3) as a lazy dask
array, with its axes and their scales and units: what veltra-stack stores
for an OUTPUT ending in .zarr, or any such image."""
import collections
import json
import os

from ._zarr3 import from_zarr3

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
    reads it (NGFF 0.4), or as veltra's own Zarr 3 reader does (NGFF 0.5,
    its shards' indexes and chunks checked by their CRC-32C); ValueError
    where path holds no multiscale image or no such level, or a chunk read
    is damaged."""
    import dask.array
    zarr3 = os.path.isfile(os.path.join(path, "zarr.json"))
    try:
        with open(os.path.join(path, "zarr.json" if zarr3 else ".zattrs"), encoding="utf-8") as f:
            attributes = json.load(f)
        if zarr3:
            attributes = attributes["attributes"]
        image_attributes = attributes["ome"] if zarr3 else attributes
        multiscale = image_attributes["multiscales"][0]
    except (OSError, ValueError, KeyError, IndexError, TypeError) as error:
        raise ValueError(f"{os.fspath(path)}: no OME-Zarr image ({error})") from None
    datasets = multiscale["datasets"]
    if not 0 <= level < len(datasets):
        raise ValueError(f"{os.fspath(path)}: no level {level}; it has {len(datasets)}")
    dataset = datasets[level]
    scale = next(t["scale"] for t in dataset["coordinateTransformations"] if t["type"] == "scale")
    axes = multiscale["axes"]
    channels = [channel.get("label") for channel in image_attributes.get("omero", {}).get("channels", [])]
    folder = os.path.join(path, dataset["path"])
    array = from_zarr3(folder) if zarr3 else dask.array.from_zarr(folder)
    image = Image(array, "".join(axis["name"].upper() for axis in axes), tuple(scale),
                  tuple(axis.get("unit") for axis in axes), channels)
    times = attributes.get("veltra", {}).get("times")
    if times is not None:
        import numpy
        image.times = numpy.array(times, dtype=numpy.float64).reshape(array.shape[:-2])
    return image
