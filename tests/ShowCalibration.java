// SPDX-License-Identifier: MIT
// Opens a TIFF with ImageJ's own Opener, headless, and prints its
// calibration as Image > Properties shows it, and its Info text as Image >
// Show Info does (newlines shown as \n).
import ij.ImagePlus;
import ij.io.Opener;

public class ShowCalibration {
    public static void main(String[] arguments) {
        ImagePlus image = new Opener().openImage(arguments[0]);
        if (image == null) {
            System.out.println("not opened");
            System.exit(3);
        }
        ij.measure.Calibration c = image.getCalibration();
        System.out.println("width " + c.pixelWidth + " height " + c.pixelHeight + " depth " + c.pixelDepth + " unit "
                           + c.getUnit() + " interval " + c.frameInterval);
        Object info = image.getProperty("Info");
        System.out.println("info " + (info == null ? "" : info.toString().replace("\n", "\\n")));
    }
}
