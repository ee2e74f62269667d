// SPDX-License-Identifier: MIT
// File > Import > Kavio...: a Kavio frame opened in ImageJ as it is, a
// 16-bit image of its pixels (the values veltra stores at 16 bits), titled
// with the file's name, its comment in Image > Show Info. Recordable as
// run("Kavio...", "open=[PATH]"); a file that is no whole frame is a
// message in the Log window, with the reasons veltra gives, never a dialog
// a batch macro would wait on. It needs nothing but ImageJ 1.x.
import ij.IJ;
import ij.ImagePlus;
import ij.Macro;
import ij.io.OpenDialog;
import ij.plugin.PlugIn;
import ij.plugin.frame.Recorder;
import ij.process.ShortProcessor;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;

public class Kavio_Reader implements PlugIn {
    static final int HEADER_SIZE = 64;

    /** A file that is no whole Kavio frame: what veltra says of it. */
    static class Not_A_Frame extends Exception {
        Not_A_Frame(String message) {
            super(message);
        }
    }

    public void run(String argument) {
        String options = Macro.getOptions();
        String path;
        if (options != null) {
            path = Macro.getValue(options, "open", "");
        } else {
            OpenDialog dialog = new OpenDialog("Open a Kavio frame...", argument);
            if (dialog.getFileName() == null)
                return;
            path = dialog.getPath();
            Recorder.recordString("run(\"Kavio...\", \"open=[" + path + "]\");\n");
        }
        if (path.isEmpty()) {
            IJ.log("Kavio...: no file given (open=[PATH])");
            return;
        }
        try {
            open(path).show();
        } catch (Not_A_Frame error) {
            IJ.log(error.getMessage());
        } catch (IOException error) {
            IJ.log(path + " : " + error.getMessage());
        }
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
