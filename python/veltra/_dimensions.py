# SPDX-License-Identifier: MIT
"""An experiment's frames by the places their names give, as veltra-stack's
--dimensions takes them: a grid of positions, times, channels and z planes."""
import os
import re

from ._series import natural_key

_FIELDS = {"t": "time", "z": "z", "c": "channel", "p": "position"}


class DimensionsError(ValueError):
    """A pattern that is no pattern, or frames that do not fill its grid."""


def _expression(pattern):
    """The pattern as a regular expression that searches as veltra-stack
    does: each '*' shortest first, each field longest first; neither '*'
    nor '?' crosses a '/'."""
    parts, seen, i = [], set(), 0
    while i < len(pattern):
        c = pattern[i]
        if c == "*":
            parts.append("[^/]*?")
        elif c == "?":
            parts.append("[^/]")  # a character: a name's bytes not UTF-8 are one each
        elif c == "{":
            field = pattern[i + 1:i + 3]
            if len(field) != 2 or field[1] != "}" or field[0] not in _FIELDS:
                raise DimensionsError(f"{pattern!r}: a '{{' opens no field ({{t}}, {{z}}, {{c}} or {{p}})")
            if field[0] in seen:
                raise DimensionsError(f"{pattern!r}: {{{field[0]}}} is in it twice")
            seen.add(field[0])
            # A number of at most 18 digits beyond its leading zeros.
            parts.append(f"(?P<{field[0]}>[A-Za-z0-9-]+)" if field[0] == "c"
                         else f"(?P<{field[0]}>0*(?:[1-9][0-9]{{0,17}}|0))")
            i += 2
        elif c == "/" and (i == 0 or pattern[i - 1] == "/"):
            raise DimensionsError(f"{pattern!r}: a '/' begins it or follows another: it is matched against the "
                                  "path below the folder named")
        else:
            parts.append(re.escape(c))
        i += 1
    if not seen:
        raise DimensionsError(f"{pattern!r}: it has no field ({{t}}, {{z}}, {{c}} or {{p}})")
    return re.compile("".join(parts), re.DOTALL), seen


def arrange(paths, dimensions, channels=None, below=None):
    """The frames among paths that the pattern names (their names, or with a
    '/' in it their paths below the folder named, as below gives them), as
    a dict from (position, time, channel, z) numbers (0 where the pattern
    has no such field, a channel its place in the order) to each path; the
    sizes of the axes; the channels' names in order; and the positions'
    digits as the names have them. Channels are in the order given, else by number where
    all are digits, else in natural order; frames of a channel not given are
    left out."""
    expression, fields = _expression(dimensions)
    found = []
    for path in paths:
        subject = below[path] if below is not None and "/" in dimensions else os.path.basename(os.fspath(path))
        match = expression.fullmatch(subject)
        if match:
            found.append((path, match))
    digits = all(match["c"].isdigit() for _, match in found) if "c" in fields else True

    def channel_key(text):
        return str(int(text)) if digits else text
    names = sorted({channel_key(m["c"]) for _, m in found}, key=int if digits else natural_key) \
        if "c" in fields else [""]
    if channels is not None:
        wanted = [channel_key(name) if name.isdigit() else name for name in channels]
        for name, key in zip(channels, wanted):
            if key not in names:
                raise DimensionsError(f"channels names {name}, which no frame has")
        names = wanted
    position_texts, grid = {}, {}
    for path, match in found:
        channel = channel_key(match["c"]) if "c" in fields else ""
        if channel not in names:
            continue
        p = int(match["p"]) if "p" in fields else 0
        position_texts.setdefault(p, match["p"] if "p" in fields else "")
        place = (p, int(match["t"]) if "t" in fields else 0, names.index(channel),
                 int(match["z"]) if "z" in fields else 0)
        if place in grid:
            raise DimensionsError(f"{grid[place]} and {path} are both the frame of {place}")
        grid[place] = path
    axes = [sorted({place[k] for place in grid}) for k in range(4)]
    arranged = {}
    for p_at, p in enumerate(axes[0]):
        for t_at, t in enumerate(axes[1]):
            for c in range(len(names)):
                for z_at, z in enumerate(axes[3]):
                    if (p, t, c, z) not in grid:
                        raise DimensionsError(f"no frame is the one of position {p}, time {t}, "
                                              f"channel {names[c]}, z {z}")
                    arranged[p_at, t_at, c, z_at] = grid[p, t, c, z]
    sizes = (len(axes[0]), len(axes[1]), len(names), len(axes[3]))
    return arranged, sizes, names, [position_texts[p] for p in axes[0]], "p" in fields
