// SPDX-License-Identifier: MIT
// File > Import > Kavio...: a Kavio frame opened in ImageJ as it is, a
// 16-bit image of its pixels (the values veltra stores at 16 bits), titled
// with the file's name, its comment in Image > Show Info; a folder, as a
// virtual stack of the frames veltra-stack would take from it, each read
// only when shown. Recordable as run("Kavio...", "open=[PATH]"); a file
// that is no whole frame is a message in the Log window, with the reasons
// veltra gives, never a dialog a batch macro would wait on. It needs
// nothing but ImageJ 1.x.
import ij.CompositeImage;
import ij.IJ;
import ij.ImagePlus;
import ij.Macro;
import ij.io.FileInfo;
import ij.gui.GenericDialog;
import ij.plugin.PlugIn;
import ij.process.LUT;
import ij.process.ShortProcessor;

import java.awt.Color;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Collectors;
import java.util.stream.Stream;

public class Kavio_Reader implements PlugIn {
    static final int HEADER_SIZE = 64;

    /** A file that is no whole Kavio frame: what veltra says of it. */
    static class Not_A_Frame extends Exception {
        private static final long serialVersionUID = 1L;

        Not_A_Frame(String message) {
            super(message);
        }
    }

    public void run(String argument) {
        // The dialog reads a macro's options as its fields, and the
        // recorder records them: run("Kavio...", "open=[PATH] ...").
        GenericDialog dialog = new GenericDialog("Kavio");
        dialog.addFileField("open", argument == null ? "" : argument, 40);
        dialog.addStringField("dimensions", "", 30);
        dialog.addStringField("channels", "", 30);
        dialog.addStringField("pixel_size", "", 12);
        dialog.addStringField("magnification", "", 12);
        dialog.addStringField("z_step", "", 12);
        dialog.addStringField("interval", "", 12);
        dialog.addCheckbox("live", Macro.getOptions() == null);
        dialog.showDialog();
        if (dialog.wasCanceled())
            return;
        String path = dialog.getNextString().trim(), dimensions = dialog.getNextString().trim();
        String channels = dialog.getNextString();
        String[] calibration = {dialog.getNextString(), dialog.getNextString(), dialog.getNextString(),
                                dialog.getNextString()};
        boolean live = dialog.getNextBoolean();
        double[] scales;
        try {
            scales = scales(calibration);
        } catch (IllegalArgumentException error) {
            IJ.log("Kavio...: " + error.getMessage());
            return;
        }
        if (path.isEmpty()) {
            IJ.log("Kavio...: no file given (open=[PATH])");
            return;
        }
        try {
            if (new File(path).isDirectory()) {
                List<String> leftOut = new ArrayList<>();
                List<String> named = new ArrayList<>();
                for (String name : channels.split(","))
                    if (!name.trim().isEmpty())
                        named.add(name.trim());
                List<ImagePlus> stacks = new ArrayList<>();
                try {
                    stacks = openFolder(path, dimensions, named, leftOut);
                } catch (IllegalArgumentException error) {
                    leftOut.add("Kavio...: " + (dimensions.isEmpty() ? "" : "dimensions=[" + dimensions + "]: ") +
                                error.getMessage() + "; nothing opened");
                }
                for (String line : leftOut)
                    IJ.log(line);
                for (ImagePlus stack : stacks) {
                    calibrate(stack, scales);
                    stack.show();
                }
                if (live && dimensions.isEmpty() && stacks.size() == 1)
                    Live_Folder.follow(path, stacks.get(0));
            } else {
                ImagePlus frame = open(path);
                calibrate(frame, scales);
                frame.show();
            }
        } catch (Not_A_Frame error) {
            IJ.log(error.getMessage());
        } catch (IOException error) {
            IJ.log(path + " : " + error.getMessage());
        }
    }

    /**
     * veltra-stack's calibration: --pixel-size (nm, um, µm or mm; a bare
     * number in µm) divided by --magnification, --z-step (which needs the
     * pixel size) and --interval in seconds, as {pixel, z step, interval}
     * in µm and seconds, 0 where not given.
     */
    static double[] scales(String[] given) {
        double pixel = length("pixel_size", given[0]), z = length("z_step", given[2]);
        double magnification = number("magnification", given[1], 0.01, 1000), interval = number("interval", given[3],
                                                                                                  1e-9, 366 * 86400.0);
        if (magnification > 0 && pixel == 0)
            throw new IllegalArgumentException("magnification needs pixel_size");
        if (z > 0 && pixel == 0)
            throw new IllegalArgumentException("z_step needs pixel_size");
        return new double[] {magnification > 0 ? pixel / magnification : pixel, z, interval};
    }

    static double number(String key, String text, double low, double high) {
        text = text.trim();
        if (text.isEmpty())
            return 0;
        try {
            double value = Double.parseDouble(text);
            if (value >= low && value <= high && text.matches("[0-9.]+"))
                return value;
        } catch (NumberFormatException error) {
            // said below
        }
        throw new IllegalArgumentException(key + " needs a number from " + low + " to " + high + ", not '" + text + "'");
    }

    static double length(String key, String text) {
        text = text.trim();
        if (text.isEmpty())
            return 0;
        java.util.regex.Matcher parts = java.util.regex.Pattern.compile("([0-9]*\\.?[0-9]+)(nm|um|\u00b5m|\u03bcm|mm)?")
                                            .matcher(text);
        if (!parts.matches())
            throw new IllegalArgumentException(key + " needs a size in nm, um, \u00b5m or mm, not '" + text + "'");
        String unit = parts.group(2) == null ? "um" : parts.group(2);
        double scale = unit.equals("nm") ? 0.001 : unit.equals("mm") ? 1000 : 1;
        double value = Double.parseDouble(parts.group(1)) * scale;
        if (!(value >= 1e-5 && value <= 1e6))
            throw new IllegalArgumentException(key + " needs a size from 0.01 nm to 1 m, not '" + text + "'");
        return value;
    }

    /** The scales into the image's calibration, in µm and seconds, as veltra-stack's TIFF has them. */
    static void calibrate(ImagePlus image, double[] scales) {
        ij.measure.Calibration calibration = image.getCalibration();
        if (scales[0] > 0) {
            calibration.pixelWidth = calibration.pixelHeight = scales[0];
            if (scales[1] > 0)
                calibration.pixelDepth = scales[1];
            calibration.setUnit("micron");
        }
        if (scales[2] > 0) {
            calibration.frameInterval = scales[2];
            calibration.setTimeUnit("sec");
        }
        image.setCalibration(calibration);
    }

    /** The frame at path as an image; Not_A_Frame where it is none. */
    public static ImagePlus open(String path) throws IOException, Not_A_Frame {
        File file = new File(path);
        byte[] header = new byte[HEADER_SIZE];
        InputStream opened;
        try {
            opened = Files.newInputStream(file.toPath());
        } catch (IOException error) {
            throw new Not_A_Frame("can not open " + path + " for input");
        }
        try (InputStream in = opened) {
            if (readFully(in, header) < HEADER_SIZE)
                throw new Not_A_Frame("EOF in " + path + " (header)");
            if (header[0] != 'I' || header[1] != 'M')
                throw new Not_A_Frame("This is not Kavio image file.\nFile name = " + path);
            int commentLength = u16(header, 2);
            int width = (short) u16(header, 4), height = (short) u16(header, 6);
            byte[] comment = new byte[commentLength];
            if (readFully(in, comment) < commentLength)
                throw new Not_A_Frame("EOF found (comment)\nFile name = " + path);
            long count = (long) width * height;
            if (count < 0 || count > Integer.MAX_VALUE / 2)
                throw new Not_A_Frame(" Error reading " + path + " at 0\nFile name = " + path);
            byte[] bytes = new byte[(int) (2 * count)];
            int values = readFully(in, bytes) / 2;
            if (values < count)
                throw new Not_A_Frame(" Error reading " + path + " at " + values + "\nFile name = " + path);
            short[] pixels = new short[(int) count];
            for (int i = 0; i < pixels.length; ++i)
                pixels[i] = (short) ((bytes[2 * i] & 0xFF) | (bytes[2 * i + 1] & 0xFF) << 8);
            ImagePlus image = new ImagePlus(file.getName(), new ShortProcessor(width, height, pixels, null));
            image.setProperty("Info", text(comment));
            return image;
        }
    }

    /** A frame's header, as the folder's listing reads it. */
    static class Header {
        String path, comment = "";
        int commentLength, width, height;
        String problem; // why it is no whole frame, else null
    }

    /** The header of the frame at path, what is wrong with it noted. */
    static Header header(String path) {
        Header found = new Header();
        found.path = path;
        try {
            File file = new File(path);
            byte[] bytes = new byte[HEADER_SIZE];
            try (InputStream in = Files.newInputStream(file.toPath())) {
                int got = readFully(in, bytes);
                if (got < 2 || bytes[0] != 'I' || bytes[1] != 'M')
                    found.problem = "no Kavio file";
                else if (got < HEADER_SIZE)
                    found.problem = "EOF in " + path + " (header)";
                if (found.problem != null)
                    return found;
                byte[] comment = new byte[u16(bytes, 2)];
                found.comment = text(java.util.Arrays.copyOf(comment, readFully(in, comment)));
            }
            found.commentLength = u16(bytes, 2);
            found.width = (short) u16(bytes, 4);
            found.height = (short) u16(bytes, 6);
            long extent = HEADER_SIZE + found.commentLength + 2L * found.width * found.height;
            if ((long) found.width * found.height < 0 || file.length() < extent)
                found.problem = "shorter than its header says (" + file.length() + " of " + extent + " bytes)";
        } catch (IOException error) {
            found.problem = "can not open " + path + " for input";
        }
        return found;
    }

    /**
     * The frames below folder as one virtual stack, as veltra-stack takes
     * them: every file below it in natural order of its path, those named
     * as most of its Kavio files are (their extension), of the first's
     * size; each slice labelled with its file's name. Those left out, with
     * why, go into leftOut; null where no frame is left.
     */
    public static List<ImagePlus> openFolder(String folder, String dimensions, List<String> channels,
                                            List<String> leftOut) throws IOException {
        List<Header> headers = listed(folder);
        String frames = framesExtension(headers);
        List<FileInfo> infos = new ArrayList<>();
        List<String> framePaths = new ArrayList<>(), labels = new ArrayList<>();
        for (Header found : headers) {
            if (frames == null || !extension(found.path).equals(frames)) {
                leftOut.add(found.path + " : not named as the frames are (*" + (frames == null ? "" : frames) + ")");
            } else if (found.problem != null) {
                leftOut.add(found.path + " : " + found.problem);
            } else if (!infos.isEmpty() && (found.width != infos.get(0).width || found.height != infos.get(0).height)) {
                leftOut.add(found.path + " : a frame of " + found.width + " x " + found.height + ", not the stack's " +
                            infos.get(0).width + " x " + infos.get(0).height);
            } else {
                infos.add(frameInfo(found));
                labels.add(label(found));
                framePaths.add(found.path);
            }
        }
        List<ImagePlus> stacks = new ArrayList<>();
        String title = new File(folder).getName();
        if (infos.isEmpty()) {
            leftOut.add(folder + " : no Kavio frames found");
        } else if (dimensions.isEmpty()) {
            stacks.add(new ImagePlus(title, new Labelled_Stack(infos, labels)));
        } else {
            // Each frame known by its name, or with a '/' in the pattern by
            // its path below the folder.
            Kavio_Experiment experiment = new Kavio_Experiment(dimensions);
            Path top = Paths.get(folder);
            List<String> names = new ArrayList<>();
            for (int i = 0; i < infos.size(); ++i)
                names.add(experiment.byPath ? top.relativize(Paths.get(framePaths.get(i))).toString()
                                                 .replace(File.separatorChar, '/')
                                            : infos.get(i).fileName);
            for (Kavio_Experiment.Position position : experiment.arrange(names, channels, framePaths, leftOut)) {
                List<FileInfo> planes = new ArrayList<>();
                List<String> planeLabels = new ArrayList<>();
                for (int frame : position.planes) {
                    planes.add(infos.get(frame));
                    planeLabels.add(labels.get(frame));
                }
                ImagePlus image = new ImagePlus(experiment.has[3] ? title + " " + position.name : title,
                                                new Labelled_Stack(planes, planeLabels));
                image.setDimensions(position.channels, position.slices, position.frames);
                image.setOpenAsHyperStack(true);
                if (position.channels > 1) {
                    CompositeImage composite = new CompositeImage(image, IJ.COMPOSITE);
                    LUT[] luts = new LUT[position.channels];
                    for (int c = 0; c < luts.length; ++c)
                        luts[c] = LUT.createLutFromColor(new Color(position.colours.get(c)));
                    composite.setLuts(luts);
                    image = composite;
                }
                stacks.add(image);
            }
        }
        return stacks;
    }

    /**
     * A virtual stack of raw frames, each read by ImageJ's own raw reader
     * when its slice is shown, each labelled as veltra-stack labels it: its
     * file's name, and on the next line its comment. It grows (ImageJ's own
     * FileInfoVirtualStack grows past its first array in no version here).
     */
    static class Labelled_Stack extends ij.VirtualStack {
        final List<FileInfo> frames;
        final List<String> labels;

        Labelled_Stack(List<FileInfo> frames, List<String> labels) {
            super(frames.get(0).width, frames.get(0).height);
            this.frames = new ArrayList<>(frames);
            this.labels = new ArrayList<>(labels);
        }

        @Override
        public synchronized ij.process.ImageProcessor getProcessor(int n) {
            ImagePlus frame = new ij.io.FileOpener(frames.get(n - 1)).openImage();
            if (frame == null)
                throw new IllegalArgumentException(getFileName(n) + " : can not be read");
            return frame.getProcessor();
        }

        @Override
        public synchronized int getSize() {
            return frames.size();
        }

        @Override
        public int size() {
            return getSize();
        }

        @Override
        public synchronized String getSliceLabel(int n) {
            return n >= 1 && n <= labels.size() ? labels.get(n - 1) : null;
        }

        @Override
        public synchronized String getFileName(int n) {
            return frames.get(n - 1).fileName;
        }

        @Override
        public synchronized String getDirectory() {
            return frames.get(0).directory;
        }

        @Override
        public synchronized void deleteSlice(int n) {
            frames.remove(n - 1);
            labels.remove(n - 1);
        }

        /** A frame come since, behind the others. */
        synchronized void add(FileInfo frame, String label) {
            frames.add(frame);
            labels.add(label);
        }
    }

    /**
     * A folder's virtual stack kept growing while a camera writes: every
     * half second the folder is looked at again, and each new frame named
     * as the frames are, of their size, is added behind the others once it
     * is ready by the watches' rule (as long as its header says, and its
     * size and time unchanged for the settle time, 2 s); until the image
     * is closed.
     */
    static class Live_Folder implements Runnable {
        static final long POLL_MS = 500, SETTLE_MS = 2000;
        final String folder, frames;
        final ImagePlus image;
        final Map<String, long[]> seen = new java.util.HashMap<>(); // size, time, since when
        final java.util.Set<String> held = new java.util.HashSet<>();

        Live_Folder(String folder, ImagePlus image, String frames) {
            this.folder = folder;
            this.image = image;
            this.frames = frames;
        }

        static void follow(String folder, ImagePlus image) throws IOException {
            List<Header> there = listed(folder);
            Live_Folder live = new Live_Folder(folder, image, framesExtension(there));
            for (Header found : there)
                live.held.add(found.path);
            Thread thread = new Thread(live, "Kavio live: " + folder);
            thread.setDaemon(true);
            thread.start();
        }

        public void run() {
            Labelled_Stack stack = (Labelled_Stack) image.getStack();
            while (ij.WindowManager.getImage(image.getID()) != null) {
                try {
                    Thread.sleep(POLL_MS);
                    List<Header> ready = new ArrayList<>();
                    long now = System.currentTimeMillis();
                    // Only a file not taken yet, named as the frames are, is read.
                    for (String path : walked(folder)) {
                        if (held.contains(path) || !extension(path).equals(frames))
                            continue;
                        Header found = header(path);
                        File file = new File(found.path);
                        long[] was = seen.get(found.path);
                        long size = file.length(), time = file.lastModified();
                        if (was == null || was[0] != size || was[1] != time) {
                            seen.put(found.path, new long[] {size, time, now});
                        } else if (found.problem == null && now - was[2] >= SETTLE_MS) {
                            if (found.width == stack.getWidth() && found.height == stack.getHeight())
                                ready.add(found);
                            else
                                IJ.log(found.path + " : a frame of " + found.width + " x " + found.height +
                                       ", not the stack's " + stack.getWidth() + " x " + stack.getHeight());
                            held.add(found.path);
                        }
                    }
                    for (Header found : ready)
                        stack.add(frameInfo(found), label(found));
                    if (!ready.isEmpty())
                        java.awt.EventQueue.invokeLater(() -> image.setStack(stack));
                } catch (InterruptedException | IOException error) {
                    return;
                }
            }
        }
    }

    /** Every file below folder, in natural order of its path. */
    static List<String> walked(String folder) throws IOException {
        List<String> paths;
        try (Stream<Path> walk = Files.walk(Paths.get(folder))) {
            paths = walk.filter(Files::isRegularFile).map(Path::toString).collect(Collectors.toList());
        }
        paths.sort(Kavio_Reader::naturalOrder);
        return paths;
    }

    /** ... each with its header. */
    static List<Header> listed(String folder) throws IOException {
        List<Header> headers = new ArrayList<>();
        for (String path : walked(folder))
            headers.add(header(path));
        return headers;
    }

    /** The extension most of the Kavio files have (of those tied, the first by its text); null for none. */
    static String framesExtension(List<Header> headers) {
        Map<String, Integer> extensions = new TreeMap<>();
        for (Header found : headers)
            if (!"no Kavio file".equals(found.problem))
                extensions.merge(extension(found.path), 1, Integer::sum);
        String frames = null;
        for (Map.Entry<String, Integer> entry : extensions.entrySet())
            if (frames == null || entry.getValue() > extensions.get(frames))
                frames = entry.getKey();
        return frames;
    }

    /** Where ImageJ's raw reader finds a frame's pixels: behind its header and comment. */
    static FileInfo frameInfo(Header found) {
        FileInfo info = new FileInfo();
        File file = new File(found.path);
        info.fileName = file.getName();
        info.directory = file.getAbsoluteFile().getParent() + File.separator;
        info.fileFormat = FileInfo.RAW;
        info.fileType = FileInfo.GRAY16_UNSIGNED;
        info.intelByteOrder = true;
        info.width = found.width;
        info.height = found.height;
        info.offset = HEADER_SIZE + found.commentLength;
        info.nImages = 1;
        return info;
    }

    /** A slice's label, as veltra-stack's: the file's name, then its comment. */
    static String label(Header found) {
        return new File(found.path).getName() + (found.comment.isEmpty() ? "" : "\n" + found.comment);
    }

    /** A name's extension: from its last dot on, or "" without one. */
    static String extension(String path) {
        String name = new File(path).getName();
        int dot = name.lastIndexOf('.');
        return dot > 0 ? name.substring(dot) : "";
    }

    /** Natural order, as veltra-stack's: runs of digits by their value. */
    static int naturalOrder(String a, String b) {
        int i = 0, j = 0;
        while (i < a.length() && j < b.length()) {
            char x = a.charAt(i), y = b.charAt(j);
            if (x >= '0' && x <= '9' && y >= '0' && y <= '9') {
                int aEnd = i, bEnd = j;
                while (aEnd < a.length() && a.charAt(aEnd) >= '0' && a.charAt(aEnd) <= '9')
                    ++aEnd;
                while (bEnd < b.length() && b.charAt(bEnd) >= '0' && b.charAt(bEnd) <= '9')
                    ++bEnd;
                int aStart = i, bStart = j;
                while (aStart + 1 < aEnd && a.charAt(aStart) == '0')
                    ++aStart;
                while (bStart + 1 < bEnd && b.charAt(bStart) == '0')
                    ++bStart;
                if (aEnd - aStart != bEnd - bStart)
                    return (aEnd - aStart) - (bEnd - bStart);
                int order = a.substring(aStart, aEnd).compareTo(b.substring(bStart, bEnd));
                if (order != 0)
                    return order;
                i = aEnd;
                j = bEnd;
            } else if (x != y) {
                return x - y;
            } else {
                ++i;
                ++j;
            }
        }
        if (i < a.length() || j < b.length())
            return i == a.length() ? -1 : 1;
        return a.compareTo(b);
    }

    static int u16(byte[] bytes, int at) {
        return (bytes[at] & 0xFF) | (bytes[at + 1] & 0xFF) << 8;
    }

    /** Reads into bytes until it is full or the file ends: how many came. */
    static int readFully(InputStream in, byte[] bytes) throws IOException {
        int got = 0;
        while (got < bytes.length) {
            int n = in.read(bytes, got, bytes.length - got);
            if (n < 0)
                break;
            got += n;
        }
        return got;
    }

    /** A comment as text: UTF-8 where it is, else each byte a Latin-1 character. */
    static String text(byte[] comment) {
        try {
            return StandardCharsets.UTF_8.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                .decode(java.nio.ByteBuffer.wrap(comment)).toString();
        } catch (CharacterCodingException error) {
            return new String(comment, StandardCharsets.ISO_8859_1);
        }
    }
}
