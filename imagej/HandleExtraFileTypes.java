// SPDX-License-Identifier: MIT
// For ImageJ 1.x without a handler of its own (Fiji ships one): File >
// Open, open(PATH) in a macro and drag-and-drop open a .kav as File >
// Import > Kavio... does, a frame as veltra stores it at 16 bits. Any
// other file is left to ImageJ. Its own jar (veltra_kavio_open.jar), beside
// veltra_kavio.jar, since Fiji's plugins must not get a second class of this
// name.
import ij.IJ;
import ij.ImagePlus;
import ij.plugin.PlugIn;

import java.io.IOException;

public class HandleExtraFileTypes extends ImagePlus implements PlugIn {
    public void run(String path) {
        if (path == null || !path.toLowerCase(java.util.Locale.ROOT).endsWith(".kav"))
            return;
        try {
            ImagePlus frame = Kavio_Reader.open(path);
            setStack(frame.getTitle(), frame.getStack());
            setProperty("Info", frame.getProperty("Info"));
        } catch (Kavio_Reader.Not_A_Frame error) {
            IJ.log(error.getMessage());
            // ImageJ takes an image of width 0 for "not opened", and says nothing more.
            width = 0;
        } catch (IOException error) {
            IJ.log(path + " : " + error.getMessage());
        }
    }
}
