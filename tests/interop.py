#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Opens veltra's TIFFs with readers we did not write: libtiff (tiffinfo -D),
ImageMagick, tifffile and Pillow. Each must see the right size and depth and
exactly the samples we expect, which are worked out here on their own from the
pixels: unchanged at 16 bits, the window formula at 8 bits.

usage: interop.py VELTRA MAKE_KAVIO
"""
import os
import subprocess
import sys
import tempfile

import numpy
import tifffile
from PIL import Image

# ImageMagick as Debian installs it, ahead of any other `convert` on the PATH.
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
IDENTIFY = "/usr/bin/identify" if os.path.exists("/usr/bin/identify") else "identify"

# width, height, bits, from, to, pattern
CASES = [
    (3, 2, 16, "-1", "0", "values:0x123,0x456,0x3FFF,0,0x1000,0x2ABC"),  # one strip
    (641, 17, 8, "-1", "0", "random"),                                   # odd width, two strips
    (4097, 3, 16, "0", "0", "gradient"),                                 # rows beyond a strip
    (1, 9000, 8, "0", "1000", "random"),                                 # one-byte rows, two strips
    (333, 100, 8, "100", "4000", "rings"),                               # odd width, many strips
    (1000, 1, 16, "-1", "0", "constant:40000"),                          # above 14 bits
]


def read_pixels(path, width, height):
    with open(path, "rb") as f:
        header = f.read(64)
        comment_length = header[2] | header[3] << 8
        return numpy.fromfile(path, dtype="<u2", offset=64 + comment_length, count=width * height).reshape(height, width)


def expected_samples(pixels, bits, from_text, to_text):
    if bits == 16:
        return pixels.astype(numpy.uint16)
    frm, to = int(from_text), int(to_text)
    if frm < 0:
        frm = min(int(pixels.min()), 32000)
    if to < 1:
        to = int(pixels.max())
        to = to - 65536 if to >= 32768 else to
    if to == frm:
        return numpy.zeros(pixels.shape, numpy.uint8)
    # Exact integer quotient truncated toward zero, then clipped.
    p = pixels.astype(numpy.int64)
    numerator = (p - frm) * 255
    q = numpy.abs(numerator) // abs(to - frm) * numpy.sign(numerator) * numpy.sign(to - frm)
    return numpy.where(q < 0, 0, numpy.where(q > 254, 255, q)).astype(numpy.uint8)


def check(case, veltra, make_kavio, folder):
    width, height, bits, frm, to, pattern = case
    name = f"{width}x{height} {bits}-bit {pattern}"
    source = os.path.join(folder, "input.kav")
    output = os.path.join(folder, "output.tif")
    subprocess.run([make_kavio, source, str(width), str(height), "--pattern", pattern], check=True)
    subprocess.run([veltra, source, output, frm, to, str(bits)], check=True, stdout=subprocess.DEVNULL, timeout=300)
    expected = expected_samples(read_pixels(source, width, height), bits, frm, to)
    problems = []

    info = subprocess.run(["tiffinfo", "-D", output], capture_output=True, text=True)
    if info.returncode != 0 or info.stderr.strip():
        problems.append(f"tiffinfo: {info.returncode} {info.stderr.strip()}")
    if f"Image Width: {width} Image Length: {height}" not in info.stdout or f"Bits/Sample: {bits}" not in info.stdout:
        problems.append("tiffinfo: wrong size or depth:\n" + info.stdout)

    identify = subprocess.run([IDENTIFY, "-format", "%w %h %z", output], capture_output=True, text=True)
    if identify.stdout.split() != [str(width), str(height), str(bits)]:
        problems.append(f"identify: {identify.stdout!r} {identify.stderr.strip()}")
    raw = subprocess.run([CONVERT, output, "-depth", str(bits), "-endian", "MSB", "gray:-"], capture_output=True)
    dtype = ">u2" if bits == 16 else "u1"
    if raw.returncode != 0 or not numpy.array_equal(numpy.frombuffer(raw.stdout, dtype).reshape(height, width), expected):
        problems.append("ImageMagick: pixels differ")

    array = tifffile.imread(output)
    if array.shape != (height, width) or array.dtype.itemsize * 8 != bits or not numpy.array_equal(array, expected):
        problems.append(f"tifffile: shape {array.shape} dtype {array.dtype} or pixels differ")

    with Image.open(output) as image:
        mode = "I;16B" if bits == 16 else "L"
        if image.size != (width, height) or image.mode != mode:
            problems.append(f"Pillow: size {image.size} mode {image.mode}")
        elif not numpy.array_equal(numpy.frombuffer(image.tobytes(), dtype).reshape(height, width), expected):
            problems.append("Pillow: pixels differ")
    return name, problems


def main():
    veltra, make_kavio = sys.argv[1], sys.argv[2]
    failed = passed = 0
    with tempfile.TemporaryDirectory() as folder:
        for case in CASES:
            name, problems = check(case, veltra, make_kavio, folder)
            if problems:
                failed += 1
                print(f"FAIL {name}")
                for problem in problems:
                    print(f"  {problem}")
            else:
                passed += 1
                print(f"ok   {name}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
