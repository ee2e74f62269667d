# SPDX-License-Identifier: MIT
"""Many frames of one size as one lazy array, found as veltra-stack finds
them: files named in the order given, and the files below a folder
(searched recursively) in natural order of their paths."""
import collections
import os
import re
import stat

from . import _reader


def _digit(byte):
    return 0x30 <= byte <= 0x39


def natural_key(path):
    """A sort key that orders paths as `ls -v` and veltra-stack do: runs of
    digits by their value ("frame_2" before "frame_10"), the rest byte by
    byte, and paths equal so ("01", "1") by their bytes."""
    raw = os.fsencode(path)
    parts, i = [], 0
    while i < len(raw):
        if not _digit(raw[i]):
            parts.append((raw[i], 0, b""))
            i += 1
            continue
        j = i
        while j < len(raw) and _digit(raw[j]):
            j += 1
        digits = raw[i:j].lstrip(b"0") or b"0"
        # Against any other byte a number sorts as a digit does: no other
        # byte is 0x30, so its place among them is that of every digit.
        parts.append((0x30, len(digits), digits))
        i = j
    return (parts, raw)


def _signed(byte):
    return byte - 256 if byte >= 128 else byte


def _in_set(pattern, at, c):
    """Whether byte c is in the set that starts at pattern[at] (just after
    '['), and where the pattern goes on after its ']'; (False, None) when
    the set has no ']'."""
    negated = at < len(pattern) and pattern[at] in b"!^"
    if negated:
        at += 1
    found = False
    while True:
        if at >= len(pattern):
            return False, None
        low = high = pattern[at]
        if at + 2 < len(pattern) and pattern[at + 1] == ord("-") and pattern[at + 2] != ord("]"):
            high = pattern[at + 2]
            at += 2
        found = found or _signed(low) <= _signed(c) <= _signed(high)
        at += 1
        if at < len(pattern) and pattern[at] == ord("]"):
            return found != negated, at + 1


def glob_matches(pattern, text):
    """Whether text matches the shell pattern as --include and --exclude
    take it: `*` any run of characters but '/', `**` any run at all, `?` one
    character but '/', `[a-c]` and `[!abc]` one of a set (or not of it),
    `\\c` the character c itself."""
    return _matches(os.fsencode(pattern), 0, os.fsencode(text), 0)


def _matches(pattern, p, text, t):
    while True:
        if p == len(pattern):
            return t == len(text)
        c = pattern[p]
        if c == ord("*"):
            anything = p + 1 < len(pattern) and pattern[p + 1] == ord("*")
            rest = p + (2 if anything else 1)
            at = t
            while True:
                if _matches(pattern, rest, text, at):
                    return True
                if at == len(text) or (text[at] == ord("/") and not anything):
                    return False
                at += 1
        if c == ord("\\") and p + 1 < len(pattern):
            p += 1
            c = pattern[p]
        elif c == ord("?") or c == ord("["):
            if t == len(text) or text[t] == ord("/"):
                return False
            if c == ord("["):
                matched, end = _in_set(pattern, p + 1, text[t])
                if end is not None:
                    if not matched:
                        return False
                    p, t = end, t + 1
                    continue
            else:
                p, t = p + 1, t + 1
                continue
        # A character, or a '[' that starts no set: itself.
        if t == len(text) or text[t] != c:
            return False
        p, t = p + 1, t + 1


class FrameSizeError(ValueError):
    """A frame of another size than the rest of the series; `path` names it."""

    def __init__(self, path, size, series_size):
        super().__init__(f"{os.fspath(path)}: {size[0]} x {size[1]} does not match the series' "
                         f"{series_size[0]} x {series_size[1]}")
        self.path = path


def _taken(filters, relative):
    """Whether a file found at relative (its path below the named folder,
    with '/') is taken: the first filter that matches decides; where none
    does, a yes, but a no where every filter is an include."""
    name = relative.rsplit("/", 1)[-1]
    for include, pattern in filters:
        if glob_matches(pattern, relative if "/" in pattern else name):
            return include
    return not filters or not all(include for include, _ in filters)


def _starts_as_kavio(path):
    try:
        with open(path, "rb") as file:
            return file.read(2) == b"IM"
    except OSError:
        return None  # tried, so that what is wrong with it is said


def _extension(name):
    return os.path.splitext(name)[1]


def _walk(folder, relative, filters, found):
    """(path, whether it starts as a Kavio file, or "special" for what is no
    file) for every entry below folder that the filters take; links to
    folders are not followed."""
    with os.scandir(folder) as entries:
        listed = list(entries)
    for entry in listed:
        below = relative + entry.name
        if entry.is_dir(follow_symlinks=False):
            _walk(entry.path, below + "/", filters, found)
            continue
        if not _taken(filters, below):
            continue
        try:
            mode = os.stat(entry.path).st_mode
        except OSError:
            if not entry.is_symlink():
                raise
            mode = None  # a link to nothing, or a loop of links
        if mode is not None and not stat.S_ISREG(mode):
            found.append((entry.path, "special"))  # a link to a folder, a FIFO, a device
        else:
            found.append((entry.path, _starts_as_kavio(entry.path) if mode is not None else False))


def _folder_frames(folder, filters):
    """The frames below a folder, in natural order: the files named as most
    of its Kavio files are (their extension; of those tied, the first in
    order of the text), whatever their first bytes. One named otherwise is
    left out, even where it starts as a Kavio file does (lab notes beginning
    "IM"); one named so that is no Kavio file is a frame that was never
    written whole (an empty or zeroed file, a link to nothing), and reading
    it says so, rather than the series leaving a hole."""
    found = []
    _walk(os.fspath(folder), "", filters, found)
    counts = collections.Counter(_extension(path) for path, kavio in found if kavio is True)
    if not counts:
        return []
    most = max(counts.values())
    extension = min(ext for ext, count in counts.items() if count == most)
    for path, kavio in found:
        if kavio == "special" and _extension(path) == extension:
            raise _reader.KavioError(path, -11, "not a regular file, yet named as the frames are")
    frames = [path for path, kavio in found if kavio != "special" and _extension(path) == extension]
    return sorted(frames, key=natural_key)


def frame_paths(source, include=(), exclude=(), filters=None):
    """The frames of a series in its order: for a folder, every file below it
    that starts as a Kavio file, in natural order of the paths; for a list,
    each file in the order given (and each folder in it as a folder).

    In folders, include and exclude take shell patterns as veltra-stack's
    --include and --exclude do (a pattern with a '/' matches the path below
    the folder, any other the name), the includes tried before the excludes;
    filters, a list of ("include" or "exclude", pattern) pairs, gives them in
    any order instead. The first that matches decides; a file none matches
    is taken, but left out where only includes are given."""
    if filters is None:
        filters = [("include", p) for p in include] + [("exclude", p) for p in exclude]
    rules = [(kind == "include", pattern) for kind, pattern in filters]
    if any(kind not in ("include", "exclude") for kind, _ in filters):
        raise ValueError("a filter is ('include', PATTERN) or ('exclude', PATTERN)")
    sources = [source] if isinstance(source, (str, bytes, os.PathLike)) else list(source)
    paths = []
    for item in sources:
        paths.extend(_folder_frames(item, rules) if os.path.isdir(item) else [os.fspath(item)])
    return paths


def below_folders(source, paths):
    """Each path's path below the folder of source it was found in ('/'
    between its parts), or its name where it was named itself."""
    sources = [source] if isinstance(source, (str, bytes, os.PathLike)) else list(source)
    folders = [os.fspath(item) for item in sources if os.path.isdir(item)]
    below = {}
    for path in paths:
        below[path] = os.path.basename(path)
        for folder in folders:
            relative = os.path.relpath(path, folder)
            if relative != os.pardir and not relative.startswith(os.pardir + os.sep):
                below[path] = relative.replace(os.sep, "/")
                break
    return below


def _frame(path, shape):
    """A chunk of a series: the frame read, once it is computed. Its header
    is read again, so that a frame rewritten since is never taken for the
    one first seen. Read, not mapped: a mapped frame cut short later (the
    camera rewriting it, a share dropping it) would kill the interpreter
    with SIGBUS wherever the chunk is used; a read one only raises."""
    pixels = _reader.read(path)
    if pixels.shape != shape:
        raise FrameSizeError(path, pixels.shape[::-1], shape[::-1])
    return pixels


def series(source, include=(), exclude=(), filters=None, dimensions=None, channels=None):
    """A lazy dask array (frames, height, width) of little-endian uint16 over
    the frames frame_paths finds, one chunk per frame. Every frame's header
    is read now (a damaged frame raises KavioError, one of another size than
    most FrameSizeError, each naming the frame); its pixels are read only
    when a chunk that holds them is computed.

    With dimensions, a pattern as veltra-stack's --dimensions takes (and
    channels, its --channels), the frames whose names match are arranged
    on the axes time, channel and z, and position first where the pattern
    has {p}: the array's axes are series_axes(dimensions), "TCZYX" or
    "PTCZYX", each plane equal to the same plane of veltra-stack's
    hyperstack. Frames that do not fill the grid raise DimensionsError."""
    try:
        import dask
        import dask.array
    except ImportError as missing:
        raise ImportError("veltra.series needs dask: Debian's python3-dask, or pip install 'dask[array]'") \
            from missing
    paths = frame_paths(source, include, exclude, filters)
    if dimensions is not None:
        from ._dimensions import arrange
        arranged, grid, _, _, with_positions = arrange(paths, dimensions, channels, below_folders(source, paths))
        paths = list(arranged.values())
    if not paths:
        raise ValueError(f"no frames in {source!r}")
    sizes = [(h.width, h.height) for h in map(_reader.header, paths)]
    usual = collections.Counter(sizes).most_common(1)[0][0]
    for path, size in zip(paths, sizes):
        if size != usual:
            raise FrameSizeError(path, size, usual)
    shape = (usual[1], usual[0])
    load = dask.delayed(_frame, pure=True)
    chunks = [dask.array.from_delayed(load(path, shape), shape, _reader.PIXEL_TYPE) for path in paths]
    if dimensions is None:
        return dask.array.stack(chunks)
    # In the arranged order z runs fastest, then channel, time, position.
    planes = iter(chunks)
    stack = dask.array.stack
    array = stack([stack([stack([stack([next(planes) for _z in range(grid[3])]) for _c in range(grid[2])])
                          for _t in range(grid[1])]) for _p in range(grid[0])])
    return array if with_positions else array[0]


def series_axes(dimensions):
    """The axes of series(..., dimensions=...): "PTCZYX" where the pattern
    has {p}, else "TCZYX"."""
    from ._dimensions import _expression
    return ("P" if "p" in _expression(dimensions)[1] else "") + "TCZYX"


_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_DATE = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?(?:[.,]([0-9]+))?"
                   r"(Z|([+-])([0-9]{2}):?([0-9]{2}))?")


def _date_time(text):
    """Seconds from 1970 of an ISO 8601 date and time as veltra-stack reads
    one (a zone of its own taken as UTC), or None."""
    import calendar
    import datetime
    found = _DATE.fullmatch(text)
    if not found:
        return None
    year, month, day, hour, minute = (int(found.group(k)) for k in range(1, 6))
    second = int(found.group(6) or 0)
    try:
        datetime.datetime(year, month, day, hour, minute, second)
    except ValueError:
        return None
    east = 0
    if found.group(9):
        hours, minutes = int(found.group(10)), int(found.group(11))
        if hours > 23 or minutes > 59:
            return None
        east = (-1 if found.group(9) == "-" else 1) * (hours * 60 + minutes) * 60
    since = calendar.timegm((year, month, day, hour, minute, second)) - east
    # The whole seconds, then the fraction: the sum veltra-stack makes.
    return float(since) + (float("0." + found.group(7)) if found.group(7) else 0.0)


def _frame_time(path, times, expression):
    """A frame's time: its modification time in nanoseconds, or seconds from
    the first group of expression over its comment (a number, or a date and
    time in seconds from 1970), and whether it was a date; ValueError naming
    it where it has none."""
    if expression is None:
        return os.stat(path).st_mtime_ns, False
    found = expression.search(_reader.header(path).comment)
    if found and found.group(1) is not None:
        if _NUMBER.fullmatch(found.group(1)):
            return float(found.group(1)), False
        dated = _date_time(found.group(1))
        if dated is not None:
            return dated, True
    raise ValueError(f"{os.fspath(path)}: its comment gives no time ({times})")


def times(source, times="mtime", include=(), exclude=(), filters=None, dimensions=None, channels=None):
    """Each frame's time as veltra-stack's --times takes it ("mtime", or
    "comment:REGEX" for seconds, or an ISO 8601 date and time, from the
    first group of REGEX over its comment), in seconds from the first
    frame's: a numpy array over the frames series() gives, or with dimensions over its axes but the image's
    (P, T, C, Z; without {p}, T, C, Z), each position's from its own first
    plane, as each position's hyperstack has them."""
    import numpy
    expression = None
    if times != "mtime":
        if not times.startswith("comment:"):
            raise ValueError(f"times is 'mtime' or 'comment:REGEX', not {times!r}")
        expression = re.compile(times[len("comment:"):])
        if expression.groups == 0:
            raise ValueError(f"{times!r}: the expression needs a group, (...), around the seconds")
    paths = frame_paths(source, include, exclude, filters)
    grid, with_positions = (len(paths),), False
    if dimensions is not None:
        from ._dimensions import arrange
        arranged, grid, _, _, with_positions = arrange(paths, dimensions, channels, below_folders(source, paths))
        paths = list(arranged.values())
    # Modification times apart in whole nanoseconds first: as seconds since
    # 1970 a double keeps only tenths of microseconds.
    taken = [_frame_time(path, times, expression) for path in paths]
    found = numpy.array([time for time, _ in taken],
                        dtype=numpy.int64 if expression is None else numpy.float64).reshape(grid)
    if found.size:
        found = found - (found[:, :1, :1, :1] if dimensions is not None else found[0])
    found = found / 1e9 if expression is None else found
    if taken and taken[0][1]:
        # Dates and times to the microsecond, which their sum keeps.
        found = numpy.sign(found) * numpy.floor(numpy.abs(found) * 1e6 + 0.5) / 1e6
    return found if dimensions is None or with_positions else found[0]
