#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""veltra-stack's stores as web viewers read them. Every kind of store
(uncompressed, zlib, Blosc zstd and lz4, 8 and 16 bits, tiles, levels; NGFF
0.4, and 0.5 on Zarr 3 in shards) read
whole by zarrita under Node.js, every level equal to zarr-python's reading
(of the twin store of 0.4, for 0.5) and the image to the frames; and each kind rendered by ome-zarr.js (the
NGFF validator's thumbnails, zarrita underneath) in headless Chromium from a
local HTTP server, each pixel the channels' colours in their windows as the
store's omero gives them. The JavaScript comes from the npm registry by
tools/install-deps (build-tools/web), bundled here by its esbuild; without
it, or without Node.js or Chromium, the tests say so and skip. Every input
is made by make_kavio.

usage: web_test.py VELTRA VELTRA_STACK MAKE_KAVIO WEB_MODULES
"""
import base64
import functools
import http.server
import io
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import numpy
import zarr

import scratch
from scratch import Scratch_Case, kavio_pixels, make

VELTRA = STACK = MAKE_KAVIO = MODULES = None
HERE = os.path.dirname(os.path.abspath(__file__))
RUN_LIMIT = 300

# Each kind of store: its name and veltra-stack's options.
KINDS = [
    ("uncompressed", []),
    ("zlib", ["--compress", "deflate"]),
    ("blosc zstd", ["--compress", "blosc"]),
    ("blosc lz4", ["--compress", "blosc:lz4:5"]),
    ("8 bits", ["-b", "8", "--compress", "blosc"]),
    ("tiles and levels", ["--compress", "blosc", "--chunk", "16x24", "--levels", "3"]),
    ("zlib levels", ["--compress", "deflate", "--levels", "2"]),
    # NGFF 0.5 on Zarr 3, the chunks in shards (2 of them along time).
    ("0.5 uncompressed", ["--ngff", "0.5"]),
    ("0.5 gzip", ["--ngff", "0.5", "--compress", "deflate", "--shard-planes", "4"]),
    ("0.5 blosc tiles and levels", ["--ngff", "0.5", "--compress", "blosc", "--chunk", "16x24", "--levels", "3"]),
    ("0.5 8 bits", ["--ngff", "0.5", "-b", "8", "--compress", "blosc:lz4"]),
]


def twin(options):
    """The options of the store of NGFF 0.4 that holds the same samples."""
    plain, skip = [], False
    for option in options:
        if not skip and option not in ("--ngff", "--shard-planes"):
            plain.append(option)
        skip = option in ("--ngff", "--shard-planes")
    return plain


def samples(case, folder, options, out):
    """Each level of the store made with options, as zarr-python reads it
    (from its twin of NGFF 0.4, for one of 0.5)."""
    if "--ngff" in options:
        out = out[:-len(".zarr")] + "-twin.zarr"
        store(case, folder, twin(options), out)
    return lambda level: zarr.open_array(os.path.join(out, level), mode="r")
CHANNELS = ("DAPI", "GFP")


def experiment(case):
    """Frames of two channels, two z and two time points, 64 x 48: DAPI
    bright in the left half (8000 and 9000 in turn), GFP in the right, each
    dim elsewhere by its z and t; the pattern's folder."""
    folder = case.path("in")
    for c, z, t in itertools.product(CHANNELS, (1, 2), (1, 2)):
        bright, dim = ["8000", "9000"] * 16, [str(100 * z + 10 * t)] * 32
        row = bright + dim if c == "DAPI" else dim + bright
        make(os.path.join(folder, f"exp_{c}_z{z}_t{t}.kav"), 64, 48, "--pattern", "values:" + ",".join(row))
    return folder


def store(case, folder, options, out):
    """Makes the store; its image's attributes (under "ome" in NGFF 0.5)."""
    run = subprocess.run([STACK, "-q", "--dimensions", "exp_{c}_z{z}_t{t}.kav", "--channels", ",".join(CHANNELS),
                          *options, out, folder], capture_output=True, timeout=RUN_LIMIT)
    case.assertEqual(run.returncode, 0, run.stderr)
    zarr3 = os.path.isfile(os.path.join(out, "zarr.json"))
    with open(os.path.join(out, "zarr.json" if zarr3 else ".zattrs")) as f:
        return json.load(f)["attributes"]["ome"] if zarr3 else json.load(f)


class Web_Test(Scratch_Case):
    @classmethod
    def setUpClass(cls):
        cls.bundles = tempfile.mkdtemp()
        esbuild = os.path.join(MODULES, "esbuild", "bin", "esbuild")
        cls.missing = (None if shutil.which("node") and os.path.isfile(os.path.join(MODULES, "zarrita", "package.json"))
                       and os.access(esbuild, os.X_OK) else
                       f"skipped: Node.js, or zarrita, ome-zarr.js and esbuild in {MODULES} (tools/install-deps "
                       "installs them from the npm registry, where it is reachable)")
        if cls.missing:
            return
        # Bundled with the modules as npm installed them (NODE_PATH is where
        # esbuild looks for them, as Node.js would).
        environment = dict(os.environ, NODE_PATH=MODULES)
        for source, platform, out in (("read_store.mjs", "node", "read.mjs"), ("render.mjs", "browser", "render.js")):
            subprocess.run([esbuild, "--bundle", f"--platform={platform}",
                            "--format=" + ("esm" if platform == "node" else "iife"), "--log-level=warning",
                            os.path.join(HERE, "web", source), "--outfile=" + os.path.join(cls.bundles, out)],
                           check=True, env=environment, timeout=RUN_LIMIT)
        shutil.copy(os.path.join(HERE, "web", "render.html"), cls.bundles)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bundles, ignore_errors=True)

    def setUp(self):
        super().setUp()
        if self.missing:
            self.skipTest(self.missing)

    def test_zarrita_reads_every_level_of_every_kind(self):
        folder = experiment(self)
        frames = {(c, z, t): kavio_pixels(os.path.join(folder, f"exp_{c}_z{z}_t{t}.kav"))
                  for c, z, t in itertools.product(CHANNELS, (1, 2), (1, 2))}
        for name, options in KINDS:
            with self.subTest(name):
                out = self.path(name.replace(" ", "-") + ".zarr")
                attributes = store(self, folder, options, out)
                expected_level = samples(self, folder, options, out)
                dumped = self.path(name.replace(" ", "-"))
                os.makedirs(dumped)
                run = subprocess.run(["node", os.path.join(self.bundles, "read.mjs"), out, dumped],
                                     capture_output=True, timeout=RUN_LIMIT)
                self.assertEqual(run.returncode, 0, run.stderr)
                read = [json.loads(line) for line in run.stdout.decode().splitlines()]
                paths = [dataset["path"] for dataset in attributes["multiscales"][0]["datasets"]]
                self.assertEqual([level["path"] for level in read], paths)
                for level in read:
                    expected = expected_level(level["path"])
                    self.assertEqual((tuple(level["shape"]), tuple(level["chunks"])), (expected.shape, expected.chunks))
                    self.assertEqual(level["dtype"], str(expected.dtype))
                    values = numpy.fromfile(os.path.join(dumped, level["path"] + ".bin"),
                                            dtype=expected.dtype).reshape(expected.shape)
                    self.assertTrue(numpy.array_equal(values, expected[:]), level["path"])
                    if level["path"] == "0" and expected.dtype == numpy.uint16:
                        for (c, z, t), pixels in frames.items():
                            self.assertTrue(numpy.array_equal(values[t - 1, CHANNELS.index(c), z - 1], pixels),
                                            (c, z, t))

    def test_a_browser_shows_each_channel_in_its_colour_and_window(self):
        folder = experiment(self)
        site = self.path("site")
        os.makedirs(site)
        for name in ("render.html", "render.js"):
            shutil.copy(os.path.join(self.bundles, name), site)
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if not browser:
            self.skipTest("skipped: no Chromium (tools/install-deps installs Debian's chromium)")
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Quiet_Handler, directory=site))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            for name, options in KINDS:
                with self.subTest(name):
                    out = os.path.join(site, name.replace(" ", "-") + ".zarr")
                    attributes = store(self, folder, options, out)
                    expected_level = samples(self, folder, options, out)
                    url = f"http://127.0.0.1:{server.server_address[1]}/render.html?store={os.path.basename(out)}"
                    picture = self.render(browser, url)
                    self.assertTrue(any(self.shows(picture, expected_level, attributes, level) for level in
                                        attributes["multiscales"][0]["datasets"]),
                                    f"{name}: the picture is none of the store's planes in the channels' colours")
        finally:
            server.shutdown()
            server.server_close()

    def render(self, browser, url):
        """The page's picture as RGB rows; a load the machine was too busy
        for within the page's time is tried again."""
        for attempt in range(3):
            profile = self.path(f"profile{attempt}")
            run = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  f"--user-data-dir={profile}", "--virtual-time-budget=30000", "--dump-dom", url],
                                 capture_output=True, timeout=RUN_LIMIT)
            page = run.stdout.decode(errors="replace")
            found = re.search(r'<pre id="out" class="done">([^<]*)</pre>', page)
            if found:
                self.assertTrue(found.group(1).startswith("data:image/png;base64,"), found.group(1))
                from PIL import Image
                png = base64.b64decode(found.group(1).split(",", 1)[1])
                return numpy.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(numpy.int64)
        self.fail(f"the page never rendered: {run.stderr.decode(errors='replace')[-2000:]}")

    @staticmethod
    def shows(picture, expected_level, attributes, dataset):
        """Whether the picture is one plane of a level (any z and t), each
        pixel the sum of the channels' colours, each scaled by its window."""
        plane = expected_level(dataset["path"])[:]
        if plane.shape[-2:] != picture.shape[:2]:
            return False
        channels = attributes["omero"]["channels"]
        for t, z in itertools.product(range(plane.shape[0]), range(plane.shape[2])):
            expected = numpy.zeros(picture.shape)
            for c, channel in enumerate(channels):
                window = channel["window"]
                level = numpy.clip((plane[t, c, z].astype(float) - window["start"]) /
                                   (window["end"] - window["start"]), 0, 1)
                colour = [int(channel["color"][k:k + 2], 16) for k in (0, 2, 4)]
                expected += level[..., None] * numpy.array(colour)
            if numpy.abs(numpy.clip(expected, 0, 255) - picture).max() <= 2:
                return True
        return False


class Quiet_Handler(http.server.SimpleHTTPRequestHandler):
    """A static server, as a store on the web is served: byte ranges
    (Range: bytes=A-B, A- and -N, the last a shard's index) answered with
    206, as zarrita asks for parts of a shard; quiet."""

    def log_message(self, *arguments):
        pass

    def send_head(self):
        ranged = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        path = self.translate_path(self.path)
        if not ranged or not os.path.isfile(path) or ranged.groups() == ("", ""):
            return super().send_head()
        size = os.path.getsize(path)
        first, last = ranged.groups()
        start, end = ((max(0, size - int(last)), size - 1) if first == "" else
                      (int(first), min(size - 1, int(last)) if last else size - 1))
        if start > end:
            self.send_error(416)
            return None
        with open(path, "rb") as f:
            f.seek(start)
            part = f.read(end - start + 1)
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        return io.BytesIO(part)


if __name__ == "__main__":
    VELTRA, STACK, MAKE_KAVIO, MODULES = sys.argv[1:5]
    scratch.MAKE_KAVIO = MAKE_KAVIO
    del sys.argv[1:5]
    unittest.main(verbosity=2)
