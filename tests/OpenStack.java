// SPDX-License-Identifier: MIT
// Opens a TIFF with ImageJ's own Opener, headless, and prints what ImageJ
// made of it: the stack's size and axes, the display range, and each
// slice's sum and label (newlines shown as \n).
import ij.ImagePlus;
import ij.ImageStack;
import ij.io.Opener;
import ij.process.ImageProcessor;

public class OpenStack {
    public static void main(String[] arguments) {
        ImagePlus image = new Opener().openImage(arguments[0]);
        if (image == null) {
            System.out.println("not opened");
            System.exit(3);
        }
        ImageStack stack = image.getStack();
        System.out.println("size " + stack.getSize() + " width " + image.getWidth() + " height " + image.getHeight()
                           + " bits " + image.getBitDepth() + " slices " + image.getNSlices() + " frames "
                           + image.getNFrames() + " min " + image.getDisplayRangeMin() + " max "
                           + image.getDisplayRangeMax());
        for (int i = 1; i <= stack.getSize(); i++) {
            ImageProcessor slice = stack.getProcessor(i);
            long sum = 0;
            for (int y = 0; y < slice.getHeight(); y++)
                for (int x = 0; x < slice.getWidth(); x++)
                    sum += slice.get(x, y);
            String label = stack.getSliceLabel(i);
            System.out.println("slice " + sum + " " + (label == null ? "" : label.replace("\n", "\\n")));
        }
    }
}
