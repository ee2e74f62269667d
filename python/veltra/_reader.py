# SPDX-License-Identifier: MIT
"""One Kavio frame: its header, its comment and its pixels.

A Kavio file is little-endian throughout: "IM", the comment's length (16
bits, unsigned), the width and the height (16 bits each, signed), 56 bytes
the format does not interpret, the comment, then width x height unsigned
16-bit pixels, row by row. Whatever follows the pixels is never read.
"""
import os
from dataclasses import dataclass

import numpy

HEADER_SIZE = 64
PIXEL_TYPE = numpy.dtype("<u2")


class KavioError(ValueError):
    """A file that is not a whole Kavio frame. `path` names it; `code` is the
    result code veltra reports for it ("something wrong -- return value is
    N"): -1 a file shorter than the header, -11 no "IM" at its start, -13 a
    comment that runs past the end, 1 a pixel block that does."""

    def __init__(self, path, code, what):
        super().__init__(f"{os.fspath(path)}: {what}")
        self.path = path
        self.code = code


@dataclass(frozen=True)
class Header:
    width: int
    height: int
    comment: str     # UTF-8, or where its bytes are not, Latin-1
    reserved: bytes  # header bytes 8 to 63


@dataclass(frozen=True)
class _Layout:
    header: Header
    offset: int      # of the first pixel
    size: int        # of the file


def comment_text(raw):
    """The comment's bytes as text: UTF-8 where they are, else Latin-1, so
    that no byte is lost."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _layout(path, file):
    size = os.fstat(file.fileno()).st_size
    head = file.read(HEADER_SIZE)
    if len(head) < HEADER_SIZE:
        raise KavioError(path, -1, f"shorter than a Kavio header ({len(head)} of {HEADER_SIZE} bytes)")
    if head[:2] != b"IM":
        raise KavioError(path, -11, f"not a Kavio image file (it starts with {head[:2]!r}, not b'IM')")
    comment_length = int.from_bytes(head[2:4], "little")
    width = int.from_bytes(head[4:6], "little", signed=True)
    height = int.from_bytes(head[6:8], "little", signed=True)
    left = size - HEADER_SIZE
    if left < comment_length:
        raise KavioError(path, -13, f"the comment runs past the end ({comment_length} bytes claimed, {left} there)")
    raw = file.read(comment_length)
    if len(raw) < comment_length:
        raise KavioError(path, -13, f"the comment runs past the end ({comment_length} bytes claimed, {len(raw)} read)")
    left -= comment_length
    # No pixel block of a negative size can be read, whichever dimension is.
    if width < 0 or height < 0:
        raise KavioError(path, 1, f"no pixel block of {width} x {height} pixels can be read")
    needed = 2 * width * height
    if left < needed:
        raise KavioError(path, 1, f"the pixel block runs past the end ({width} x {height} pixels need {needed} "
                                  f"bytes, {left} there)")
    header = Header(width, height, comment_text(raw), bytes(head[8:HEADER_SIZE]))
    return _Layout(header, HEADER_SIZE + comment_length, size)


def _read_layout(path):
    with open(path, "rb") as file:
        return _layout(path, file)


def header(path):
    """The frame's header and comment, once the whole frame is known to be
    there (else KavioError)."""
    return _read_layout(path).header


def _empty(layout):
    pixels = numpy.zeros((layout.header.height, layout.header.width), PIXEL_TYPE)
    pixels.flags.writeable = False
    return pixels


def memmap(path):
    """The frame's pixels, (height, width), little-endian uint16, mapped
    read-only from the file: nothing is read until it is used. A frame
    without pixels (a width or height of 0) has nothing to map: an empty,
    read-only array.

    A mapping reads the file as it is when each page is first used: should
    the file be cut short meanwhile (a camera rewriting the frame, a share
    that drops), using a page it lost kills the process with SIGBUS, a
    Jupyter kernel and all in it. For files that may change, read() is
    safe: it copies the pixels at once and raises KavioError instead."""
    layout = _read_layout(path)
    if layout.header.width == 0 or layout.header.height == 0:
        return _empty(layout)
    return numpy.memmap(path, dtype=PIXEL_TYPE, mode="r", offset=layout.offset,
                        shape=(layout.header.height, layout.header.width))


def read(path):
    """The frame's pixels as memmap gives them, read into memory (a writable
    array of its own)."""
    with open(path, "rb") as file:
        layout = _layout(path, file)
        pixels = numpy.empty((layout.header.height, layout.header.width), PIXEL_TYPE)
        file.seek(layout.offset)
        got = file.readinto(memoryview(pixels).cast("B")) if pixels.size else 0
    if got < pixels.nbytes:
        raise KavioError(path, 1, f"the pixel block ended early ({got} of {pixels.nbytes} bytes read)")
    return pixels
