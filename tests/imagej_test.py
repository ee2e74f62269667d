#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The ImageJ plugin (veltra_kavio.jar) in ImageJ 1.53t (Debian's) and
1.54u, under Xvfb, driven by batch macros as a user's would drive it:
run("Kavio...", "open=[PATH]") opens each frame as a 16-bit image whose
values are those of veltra's 16-bit TIFF of it, titled with the file's name,
its comment in Info; a folder as a virtual stack of the frames veltra-stack
takes from it, in its order, labelled as its stack is, every plane its
stack's; a damaged file is a message in the Log window, with the reasons
veltra gives, and the macro goes on. Every input is made by
make_kavio.

usage: imagej_test.py VELTRA MAKE_KAVIO PLUGIN_JAR
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

import numpy
import tifffile

import scratch
from scratch import IMAGEJ_JARS, Scratch_Case, make

VELTRA = PLUGIN = None
RUN_LIMIT = 300

# name, make_kavio's arguments after the size, the size.
FRAMES = [
    ("random.kav", ["--pattern", "random", "--comment", "time=1.5s; acquired=2026-12-01T10:00:00"], (30, 20)),
    ("extremes.kav", ["--pattern", "values:0xFFFF,0,0x3FFF,0x8000,1", "--comment", "gain 2 \u00b5m"], (7, 3)),
    ("large.kav", ["--pattern", "rings"], (2100, 1500)),
    ("row.kav", ["--pattern", "gradient", "--comment", ""], (1000, 1)),
]
# name, make_kavio's arguments after the size.
DAMAGED = [
    ("cut_header.kav", ["--cut", "30"]),
    ("magic.kav", ["--magic", "XY"]),
    ("cut_comment.kav", ["--comment", "a long comment", "--cut", "70"]),
    ("cut_pixels.kav", ["--cut", "500"]),
]


class ImageJ_Test(Scratch_Case):
    def setUp(self):
        super().setUp()
        if not os.path.isfile(PLUGIN):
            self.skipTest(f"skipped: no plugin at {PLUGIN} (the build makes it where a JDK and ij.jar are)")
        if not shutil.which("xvfb-run"):
            self.skipTest("skipped: no xvfb-run (tools/install-deps installs Debian's xvfb)")
        plugins = self.path("imagej", "plugins")
        os.makedirs(plugins)
        shutil.copy(PLUGIN, plugins)
        # File > Open's handler, beside it where the build made it.
        opener = os.path.join(os.path.dirname(PLUGIN), "veltra_kavio_open.jar")
        if os.path.isfile(opener):
            shutil.copy(opener, plugins)

    def macro(self, version, text):
        """What ImageJ of version printed running the macro text in batch
        mode, under a display of Xvfb's, the plugin among its plugins."""
        path = self.path(f"macro-{version}.ijm")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        run = subprocess.run(["xvfb-run", "-a", "java", "-Dplugins.dir=" + self.path("imagej"), "-jar",
                              IMAGEJ_JARS[version], "-batch", path], capture_output=True, text=True,
                             timeout=RUN_LIMIT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run.stdout

    def versions(self):
        found = [version for version, jar in IMAGEJ_JARS.items() if os.path.exists(jar)]
        if not found:
            self.skipTest("skipped: no ImageJ (tools/install-deps installs Debian's libij-java)")
        for version in IMAGEJ_JARS:
            if version not in found:
                print(f"(ImageJ {version} is not here: {IMAGEJ_JARS[version]})", file=sys.stderr)
        return found

    def test_each_frame_as_veltra_stores_it(self):
        text = ""
        for name, options, (width, height) in FRAMES:
            path = make(self.path("in", name), width, height, *options)
            text += (f'run("Kavio...", "open=[{path}]");\n'
                     f'print("{name} " + getTitle() + " " + getWidth() + " " + getHeight() + " " + bitDepth());\n'
                     f'print("info " + getMetadata("Info"));\n'
                     f'saveAs("Tiff", "{self.path("out", "VERSION", name + ".tif")}");\n'
                     'close();\n')
        for version in self.versions():
            with self.subTest(version=version):
                os.makedirs(self.path("out", version))
                said = self.macro(version, text.replace("VERSION", version)).splitlines()
                for (name, options, (width, height)), k in zip(FRAMES, range(0, 2 * len(FRAMES), 2)):
                    self.assertEqual(said[k], f"{name} {name} {width} {height} 16")
                    comment = options[options.index("--comment") + 1] if "--comment" in options else ""
                    self.assertEqual(said[k + 1], "info " + comment)
                    reference = self.path("reference.tif")
                    done = subprocess.run([VELTRA, self.path("in", name), reference, "0", "0", "16"],
                                          capture_output=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    opened = tifffile.imread(self.path("out", version, name + ".tif"))
                    self.assertTrue(numpy.array_equal(opened, tifffile.imread(reference)), (version, name))

    def test_file_open_takes_a_kav_as_the_import_does(self):
        if not os.path.isfile(os.path.join(os.path.dirname(PLUGIN), "veltra_kavio_open.jar")):
            self.skipTest("skipped: no veltra_kavio_open.jar beside the plugin")
        path = make(self.path("in", "open.kav"), 9, 5, "--pattern", "random", "--comment", "by open()")
        cut = make(self.path("in", "cut.kav"), 9, 5, "--cut", "100")
        done = subprocess.run([VELTRA, path, self.path("reference.tif"), "0", "0", "16"], capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        for version in self.versions():
            with self.subTest(version=version):
                out = self.path(f"opened-{version}.tif")
                said = self.macro(version, f'open("{path}");\nprint(getTitle() + " " + getMetadata("Info"));\n'
                                           f'saveAs("Tiff", "{out}");\nclose();\nsetBatchMode(true);\n'
                                           f'run("Kavio...", "open=[{cut}]");\nprint("images " + nImages);\n')
                self.assertEqual(said.splitlines()[0], "open.kav by open()")
                self.assertIn("images 0", said)
                self.assertTrue(numpy.array_equal(tifffile.imread(out), tifffile.imread(self.path("reference.tif"))))

    def test_a_folder_as_the_stack_veltra_stack_makes_of_it(self):
        folder = self.path("in", "day1")
        for name in ("img1.kav", "img2.kav", "img10.kav", "sub/img3.kav", "sub/img03b.kav", "Img0.kav"):
            make(os.path.join(folder, name), 12, 8, "--pattern", "random")
        make(os.path.join(folder, "other.img"), 12, 8)  # a Kavio file, named otherwise
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a frame\n")
        reference = self.path("reference.tif")
        done = subprocess.run([os.path.join(os.path.dirname(VELTRA), "veltra-stack"), "-q", reference, folder],
                              capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with tifffile.TiffFile(reference) as tiff:
            labels, planes = tiff.imagej_metadata["Labels"], tiff.asarray()
        # A frame of another size, beside, is left out too.
        make(os.path.join(folder, "sub", "img99.kav"), 6, 4)
        for version in self.versions():
            with self.subTest(version=version):
                out = self.path(f"folder-{version}.tif")
                said = self.macro(version, f'run("Kavio...", "open=[{folder}]");\n'
                                           'print("virtual " + is("Virtual Stack") + " " + nSlices);\n'
                                           'for (i = 1; i <= nSlices; i++) { setSlice(i); print("label " + '
                                           'getMetadata("Label")); }\n'
                                           f'saveAs("Tiff", "{out}");\n').splitlines()
                self.assertEqual([line for line in said if " : " in line], [
                    f"{folder}/notes.txt : not named as the frames are (*.kav)",
                    f"{folder}/other.img : not named as the frames are (*.kav)",
                    f"{folder}/sub/img99.kav : a frame of 6 x 4, not the stack's 12 x 8"])
                self.assertIn(f"virtual 1 {len(labels)}", said)
                self.assertEqual([line[6:] for line in said if line.startswith("label ")], labels)
                self.assertTrue(numpy.array_equal(tifffile.imread(out), planes))

    def test_an_experiment_as_veltra_stacks_hyperstacks(self):
        # The demo's two layouts: positions in the names, and in folders.
        maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "make-experiment")
        stack = os.path.join(os.path.dirname(VELTRA), "veltra-stack")
        cases = [("names", "exp_p{p}_{c}_z{z}_t{t}.kav", "DAPI,GFP", ["1", "2"]),
                 ("folders", "Pos{p}/img_{c}_z{z}_t{t}.kav", "", ["Pos1", "Pos2"])]
        for layout, pattern, channels, positions in cases:
            folder = self.path(layout)
            subprocess.run([maker, scratch.MAKE_KAVIO, folder, layout], check=True, capture_output=True)
            options = ["--channels", channels] if channels else []
            done = subprocess.run([stack, "-q", "--dimensions", pattern, *options, self.path(f"{layout}_{{p}}.tif"),
                                   folder], capture_output=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            for version in self.versions():
                with self.subTest(layout=layout, version=version):
                    text = (f'run("Kavio...", "open=[{folder}] dimensions=[{pattern}] channels=[{channels}]");\n'
                            'for (i = 1; i <= nImages; i++) { selectImage(i); print("title " + getTitle() + " " + '
                            'is("composite")); '
                            f'saveAs("Tiff", "{self.path(layout + "-" + version)}-" + i + ".tif"); }}\n')
                    said = self.macro(version, text).splitlines()
                    self.assertEqual(said, [f"title {layout} {p} 1" for p in positions])
                    for k, p in enumerate(positions, 1):
                        with tifffile.TiffFile(self.path(f"{layout}-{version}-{k}.tif")) as opened, \
                                tifffile.TiffFile(self.path(f"{layout}_{p}.tif")) as made:
                            self.assertEqual((opened.series[0].axes, opened.series[0].shape),
                                             (made.series[0].axes, made.series[0].shape))
                            self.assertTrue(numpy.array_equal(opened.asarray(), made.asarray()), p)
                            self.assertEqual(opened.imagej_metadata["Labels"], made.imagej_metadata["Labels"])
                            # Each channel's colour: its LUT's brightest entry.
                            self.assertEqual([lut[:, 255].tolist() for lut in opened.imagej_metadata["LUTs"]],
                                             [lut[:, 255].tolist() for lut in made.imagej_metadata["LUTs"]])
        # What keeps frames from being one experiment opens nothing, and says so.
        text = (f'run("Kavio...", "open=[{self.path("names")}] dimensions=[exp_p{{p}}_{{c}}_z{{z}}_t{{t}}.kav] '
                'channels=[DAPI,RFP]");\nprint("images " + nImages);\n')
        for version in self.versions():
            self.assertEqual(self.macro(version, text).splitlines(), [
                "Kavio...: dimensions=[exp_p{p}_{c}_z{z}_t{t}.kav]: --channels names RFP, which no frame has; "
                "nothing opened", "images 0"])

    def test_a_live_folder_grows_as_frames_come_whole(self):
        folder = self.path("live")
        for name in ("img1.kav", "img2.kav"):
            make(os.path.join(folder, name), 16, 8, "--pattern", "random")
        coming = make(self.path("staged", "img3.kav"), 16, 8, "--pattern", "random")
        text = (f'run("Kavio...", "open=[{folder}] live");\nprint("opened " + nSlices);\n'
                'for (i = 0; i < 600 && nSlices < 3; i++) wait(100);\nprint("now " + nSlices);\n'
                'for (i = 1; i <= nSlices; i++) { setSlice(i); print("label " + getMetadata("Label")); }\n'
                f'saveAs("Tiff", "{self.path("live.tif")}");\n')
        macro = self.path("live.ijm")
        with open(macro, "w") as f:
            f.write(text)
        for version in self.versions():
            with self.subTest(version=version):
                os.makedirs(self.path("imagej", "plugins"), exist_ok=True)
                process = subprocess.Popen(["xvfb-run", "-a", "java", "-Dplugins.dir=" + self.path("imagej"), "-jar",
                                            IMAGEJ_JARS[version], "-batch", macro], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                self.assertEqual(process.stdout.readline().strip(), "opened 2")
                # Its header, then a pause, then its pixels, as a camera
                # writes a frame: taken once whole and settled.
                data = scratch.read(coming)
                with open(os.path.join(folder, "img3.kav"), "wb") as f:
                    f.write(data[:100])
                    f.flush()
                    time.sleep(1)
                    f.write(data[100:])
                out, err = process.communicate(timeout=RUN_LIMIT)
                self.assertEqual(process.returncode, 0, err)
                self.assertEqual(out.splitlines(), ["now 3", "label img1.kav", "label img2.kav", "label img3.kav"])
                planes = tifffile.imread(self.path("live.tif"))
                for k, name in enumerate(("img1.kav", "img2.kav", "img3.kav")):
                    self.assertTrue(numpy.array_equal(planes[k], scratch.kavio_pixels(os.path.join(folder, name))))
                os.remove(os.path.join(folder, "img3.kav"))

    def test_the_calibration_as_veltra_stack_gives_it(self):
        folder = self.path("calibrated")
        for z in (1, 2):
            for t in (1, 2):
                make(os.path.join(folder, f"img_z{z}_t{t}.kav"), 10, 6, "--pattern", "random")
        stack = os.path.join(os.path.dirname(VELTRA), "veltra-stack")
        # (veltra-stack's options, the plugin's)
        cases = [(["--pixel-size", "6.5um", "--magnification", "40", "--z-step", "2um", "--interval", "30",
                   "--dimensions", "img_z{z}_t{t}.kav"],
                  "pixel_size=6.5um magnification=40 z_step=2um interval=30 dimensions=[img_z{z}_t{t}.kav]"),
                 (["--pixel-size", "650nm"], "pixel_size=650nm")]
        for k, (options, keys) in enumerate(cases):
            made = self.path(f"made{k}.tif")
            done = subprocess.run([stack, "-q", *options, made, folder], capture_output=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            for version in self.versions():
                with self.subTest(options=options, version=version):
                    out = self.path(f"calibrated{k}-{version}.tif")
                    self.macro(version, f'run("Kavio...", "open=[{folder}] {keys}");\nsaveAs("Tiff", "{out}");\n')
                    with tifffile.TiffFile(out) as opened, tifffile.TiffFile(made) as reference:
                        for key in ("unit", "spacing", "finterval", "tunit"):
                            self.assertEqual(opened.imagej_metadata.get(key), reference.imagej_metadata.get(key), key)
                        # ImageJ writes the pixels per µm to a millionth; ours is exact.
                        ours, theirs = [page.tags["XResolution"].value[0] / page.tags["XResolution"].value[1]
                                        for page in (opened.pages[0], reference.pages[0])]
                        self.assertLess(abs(ours - theirs), 1e-6 * theirs)
        for version in self.versions():
            said = self.macro(version, f'run("Kavio...", "open=[{folder}] z_step=2um");\nprint("images " + nImages);\n')
            self.assertEqual(said.splitlines(), ["Kavio...: z_step needs pixel_size", "images 0"])

    def test_a_damaged_file_is_a_log_message_with_veltras_reasons(self):
        text = ""
        expected = []
        for name, options in DAMAGED + [("missing.kav", None)]:
            path = self.path("in", name)
            if options is not None:
                make(path, 20, 20, *options)
            said = subprocess.run([VELTRA, path, self.path("o.tif"), "0", "0", "16"], capture_output=True, text=True)
            self.assertNotEqual(said.returncode, 0)
            # Its reasons, on either stream; not its status line.
            expected += [line for line in said.stdout.splitlines() + said.stderr.splitlines()
                         if not line.startswith("something wrong")]
            text += f'run("Kavio...", "open=[{path}]");\nprint("images " + nImages);\n'
        make(self.path("in", "whole.kav"), 5, 4)
        text += f'run("Kavio...", "open=[{self.path("in", "whole.kav")}]");\nprint("last " + getTitle());\n'
        for version in self.versions():
            with self.subTest(version=version):
                said = self.macro(version, text).splitlines()
                # veltra's lines, each file's followed by no image; then
                # the macro went on to the whole one.
                self.assertEqual([line for line in said if not line.startswith(("images", "last"))], expected)
                self.assertEqual([line for line in said if line.startswith("images")], ["images 0"] * 5)
                self.assertEqual(said[-1], "last whole.kav")


if __name__ == "__main__":
    VELTRA, scratch.MAKE_KAVIO, PLUGIN = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
