// SPDX-License-Identifier: MIT
// Times ImageJ's own Opener, headless, on each TIFF named: each is opened
// twice and the second time printed (the code compiled, the file in the
// page cache), with the slices ImageJ made of it.
import ij.ImagePlus;
import ij.io.Opener;

public class OpenTime {
    public static void main(String[] arguments) {
        for (String path : arguments) {
            double seconds = 0;
            int slices = 0;
            for (int round = 0; round < 2; round++) {
                long start = System.nanoTime();
                ImagePlus image = new Opener().openImage(path);
                seconds = (System.nanoTime() - start) / 1e9;
                slices = image == null ? 0 : image.getStackSize();
                if (image != null)
                    image.close();
            }
            System.out.println(path + " " + seconds + " " + slices);
        }
    }
}
