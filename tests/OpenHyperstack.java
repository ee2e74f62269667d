// SPDX-License-Identifier: MIT
// Opens a TIFF with ImageJ's own Opener, headless, and prints how ImageJ
// takes it as a hyperstack: its dimensions, kind and each channel's display
// range and colour, then each plane's channel, z and frame with its sum and
// label.
import ij.CompositeImage;
import ij.ImagePlus;
import ij.ImageStack;
import ij.io.Opener;
import ij.process.ImageProcessor;

public class OpenHyperstack {
    public static void main(String[] arguments) {
        ImagePlus image = new Opener().openImage(arguments[0]);
        if (image == null) {
            System.out.println("not opened");
            System.exit(3);
        }
        int[] d = image.getDimensions();
        String mode = image.isComposite() ? ((CompositeImage) image).getModeAsString() : "none";
        String ranges = "", colours = "";
        for (int c = 1; image.isComposite() && c <= d[2]; c++) {
            ij.process.LUT lut = ((CompositeImage) image).getChannelLut(c);
            ranges += " " + (long) lut.min + "-" + (long) lut.max;
            colours += String.format(" %06X", lut.getRGB(255) & 0xFFFFFF);
        }
        System.out.println("dimensions " + d[2] + " " + d[3] + " " + d[4] + " hyperstack " + image.isHyperStack()
                           + " composite " + mode + " ranges" + ranges + " colours" + colours);
        ImageStack stack = image.getStack();
        for (int i = 1; i <= stack.getSize(); i++) {
            int[] at = image.convertIndexToPosition(i);
            ImageProcessor plane = stack.getProcessor(i);
            long sum = 0;
            for (int y = 0; y < plane.getHeight(); y++)
                for (int x = 0; x < plane.getWidth(); x++)
                    sum += plane.get(x, y);
            String label = stack.getSliceLabel(i);
            System.out.println("plane " + at[0] + " " + at[1] + " " + at[2] + " " + sum + " "
                               + (label == null ? "" : label.replace("\n", "\\n")));
        }
    }
}
