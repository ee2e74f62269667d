// SPDX-License-Identifier: MIT
#include "stack/ome.h"

#include "byte_order.h"
#include "convert/calibration.h"
#include "convert/text.h"
#include "many_files/paths.h"
#include "many_files/run_log.h"
#include "stack/sha1.h"

#include <algorithm>
#include <cstdio>

namespace {

// "urn:uuid:..." of version 5, in the URL namespace, for the name.
std::string name_uuid(const std::string &name)
{
    const unsigned char url_namespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    unsigned char digest[20];
    // The length of 16 is given because the namespace holds zero bytes, at which a plain C string
    // would end.
    sha1(std::string(reinterpret_cast<const char *>(url_namespace), 16) + name, digest);
    // The upper half of byte 6 becomes the version, so 0xAB turns into 0x5B; the top two bits of
    // byte 8 become the variant, so 0xFF turns into 0xBF.
    digest[6] = uint8_t((digest[6] & 0x0F) | 0x50);
    digest[8] = uint8_t((digest[8] & 0x3F) | 0x80);
    std::string text = "urn:uuid:";
    // A UUID takes the first 16 of SHA-1's 20 bytes, with dashes that group the digits 8-4-4-4-12.
    for (int i = 0; i < 16; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text += '-';
    }
    return text;
}

// The UUID of file (0: the first, or the only) of the stack whose frames
// name describes.
std::string file_uuid(const std::string &name, std::size_t file)
{
    // The number is part of the hashed name, so files of one set get different UUIDs, yet any of
    // them can work out the others' from the same name.
    return name_uuid(file == 0 ? name : name + "\nfile " + std::to_string(file));
}

// Text as an XML attribute's value, always well-formed: a name not UTF-8
// taken as Latin-1 (as the labels take it), a tab or line break kept as a
// character reference, any other control character below space (which
// XML 1.0 has no way to hold) the replacement character.
std::string escaped(const std::string &name)
{
    std::string out;
    // Goes byte by byte: the bytes of a longer UTF-8 sequence are all 0x80 or above and pass
    // through unchanged.
    for (char c : as_utf8(reinterpret_cast<const unsigned char *>(name.data()), name.size())) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // A literal tab or line break in an attribute would be read back as a space by an XML
        // parser.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // count as control characters.
        default: out += static_cast<unsigned char>(c) < 0x20 ? "\xef\xbf\xbd" : std::string(1, c);
        }
    }
    return out;
}

std::string number(double value)
{
    char text[32];
    // Up to ten significant digits without trailing zeros: 0.65 gives "0.65" and 2.0 gives "2".
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// What a set's UUIDs are named from: all that its files' content follows
// from (the stack's name, the settings, how it is split, the frames), so
// that a file of another set, left beside this one, never shares one.
std::string set_identity(const Stack_Run &run)
{
    const Output_Settings &s = run.options.settings;
    // The predictor, comment and layout are added here because settings_identity does not write
    // them. Of the stack's path just the last part counts, so its folder does not enter through
    // it.
    std::string name = base_name(run.plan.path) + "\n" + settings_identity(run) + " predictor " +
                       std::to_string(int(s.compression.predictor)) + " comment " + std::to_string(int(s.keep_comment)) +
                       " layout " + std::to_string(int(run.options.imagej_layout));
    // The split is part of the name: the same frames divided otherwise give every file another
    // UUID.
    for (const Stack_Part &part : run.parts)
        name += "\nfile " + std::to_string(part.first) + " " + std::to_string(part.count);
    return name + frame_identities(run);
}

} // namespace

std::string settings_identity(const Stack_Run &run)
{
    const Run_Options &options = run.options;
    const Output_Settings &s = options.settings;
    char text[512];
    // Lengths go in as numerator and denominator, so nothing is rounded, but 1/2 and 2/4 make
    // different identities. Changing this text changes the UUIDs made from it.
    std::snprintf(text, sizeof text,
                  "bits %d from %d to %d saturate %.9g pixel %llu/%llu z %llu/%llu interval %.9g deflate %d level %d "
                  "levels %u times %d ",
                  s.bits, s.from, s.to, s.saturate, static_cast<unsigned long long>(s.pixel_size.numerator),
                  static_cast<unsigned long long>(s.pixel_size.denominator),
                  static_cast<unsigned long long>(s.z_step.numerator),
                  static_cast<unsigned long long>(s.z_step.denominator), s.interval, int(s.compression.deflate),
                  s.compression.level, options.levels, int(options.times));
    // The expression is joined outside the buffer, so its length is not bound by the buffer's
    // size.
    return text + options.times_expression;
}

std::string frame_identities(const Stack_Run &run, bool from_root, Frame_Time time)
{
    // The working folder is asked for once, not for each frame, and not at all where paths are
    // kept as given.
    std::string text, working = from_root ? working_folder() : "";
    for (const Stack_Frame &frame : run.frames) {
        const File_Stamp &stamp = frame.stamp;
        bool changed = time == Frame_Time::changed;
        // One line a frame, in order, so reordering the frames changes the identity too. The
        // nanoseconds are not padded: 5 s and 7 ns read "5.7", which is a label to compare and not
        // a decimal number.
        text += "\n" + (from_root ? absolute_path(frame.item->input, working) : frame.item->input) + " " +
                std::to_string(stamp.size) + " " + std::to_string(changed ? stamp.changed_s : stamp.modified_s) + "." +
                std::to_string(changed ? stamp.changed_ns : stamp.modified_ns);
    }
    return text;
}

// Writes an Image for each position, holding its channels, then where its planes lie, then each
// plane's place and time. file affects the UUID at the root and nothing else, so each file of a
// set describes the whole set.
std::string ome_xml(const Stack_Run &run, double interval, std::size_t file)
{
    const Output_Settings &settings = run.options.settings;
    const Experiment_Axes &axes = run.plan.axes;
    uint32_t planes = uint32_t(plane_count(axes));
    // No planes means no positions, which also avoids a division by zero. With 24 frames and 12
    // planes there are two positions.
    uint32_t positions = planes ? uint32_t(run.frames.size() / planes) : 0;
    // Made once and used for the root's UUID and for those in TiffData, which must match the root
    // UUIDs of the files they name.
    std::string name = set_identity(run);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Warning: this comment is an OME-XML metadata block, which contains crucial dimensional parameters "
        "and other important metadata. Please edit cautiously (if at all), and back up the original data before "
        "doing so. For more information, see the OME-TIFF web site: "
        "https://docs.openmicroscopy.org/latest/ome-model/ome-tiff/. -->\n"
        "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06 "
        "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\" UUID=\"" +
        file_uuid(name, file) + "\" Creator=\"veltra-stack " VELTRA_VERSION "\">\n";
    bool sixteen = settings.bits == 16;
    // The optics, where --magnification names them.
    bool optics = run.options.magnification > 0;
    // Declared once here and referred to from each Image below under the same flag, so no
    // reference is left without its Instrument. A magnification of 25 with a scale of 10 is
    // written as 2.5.
    if (optics)
        xml += "  <Instrument ID=\"Instrument:0\">\n    <Objective ID=\"Objective:0:0\" NominalMagnification=\"" +
               number(double(run.options.magnification) / double(run.options.magnification_scale)) +
               "\"/>\n  </Instrument>\n";
    for (uint32_t p = 0; p < positions; ++p) {
        std::string index = std::to_string(p);
        std::string image_name = base_name(run.plan.path);
        if (positions > 1 && p < axes.position_names.size()) {
            // The folder's name, or the position's digits.
            const std::string &position = axes.position_names[p];
            // A position named "007" makes the image "run.tif p007", one named "left" makes it
            // "run.tif left".
            bool digits = position.find_first_not_of("0123456789") == std::string::npos;
            image_name += (digits ? " p" : " ") + position;
        }
        xml += "  <Image ID=\"Image:" + index + "\" Name=\"" + escaped(image_name) + "\">\n";
        // When the position was taken: as its first frame's comment says,
        // or that frame's modification time.
        std::size_t opening = std::size_t(p) * planes;
        const Stack_Frame *opener = opening < run.frames.size() ? &run.frames[opening] : nullptr;
        std::string taken = !opener ? "" : !opener->taken.empty() ? opener->taken : utc_time(opener->stamp.modified_s);
        if (!taken.empty())
            xml += "    <AcquisitionDate>" + taken + "</AcquisitionDate>\n";
        if (optics)
            xml += "    <InstrumentRef ID=\"Instrument:0\"/>\n    <ObjectiveSettings ID=\"Objective:0:0\"/>\n";
        // XYCZT means the channel changes fastest, then the slice, then the time: with two
        // channels, plane 1 is the second channel of the first slice. Frames must be stored in
        // that order, as TiffData gives just a start and a count.
        xml += "    <Pixels ID=\"Pixels:" + index + "\" DimensionOrder=\"XYCZT\" Type=\"" +
               (sixteen ? "uint16" : "uint8") + "\" SizeX=\"" + std::to_string(run.width) + "\" SizeY=\"" +
               std::to_string(run.height) + "\" SizeZ=\"" + std::to_string(axes.slices) + "\" SizeC=\"" +
               std::to_string(axes.channels) + "\" SizeT=\"" + std::to_string(axes.times) +
               "\" BigEndian=\"true\" SignificantBits=\"" + (sixteen ? "14" : "8") + "\"";
        // One size serves both X and Y. The bytes 0xC2 0xB5 are the micro sign in UTF-8.
        if (length_given(settings.pixel_size)) {
            std::string size = number(micrometres(settings.pixel_size));
            xml += " PhysicalSizeX=\"" + size + "\" PhysicalSizeXUnit=\"\xc2\xb5m\" PhysicalSizeY=\"" + size +
                   "\" PhysicalSizeYUnit=\"\xc2\xb5m\"";
        }
        if (length_given(settings.z_step))
            xml += " PhysicalSizeZ=\"" + number(micrometres(settings.z_step)) + "\" PhysicalSizeZUnit=\"\xc2\xb5m\"";
        // This is the caller's interval, not the one in settings; zero or less leaves the
        // attribute out.
        if (interval > 0)
            xml += " TimeIncrement=\"" + number(interval) + "\" TimeIncrementUnit=\"s\"";
        xml += ">\n";
        // Names and colours may be fewer than the channels; what is lacking is left out. Red,
        // 0xFF0000, becomes 0xFF0000FF with opaque alpha, which as a signed number is -16776961;
        // green, 0x00FF00, stays positive at 16711935.
        for (uint32_t c = 0; c < axes.channels; ++c) {
            xml += "      <Channel ID=\"Channel:" + index + ":" + std::to_string(c) + "\"";
            if (c < axes.channel_names.size())
                xml += " Name=\"" + escaped(axes.channel_names[c]) + "\"";
            // RGBA as one signed 32-bit number, as the schema has it.
            if (c < axes.channel_colours.size())
                xml += " Color=\"" + std::to_string(int64_t(axes.channel_colours[c] << 8 | 0xFF) -
                                                    (axes.channel_colours[c] >= 0x800000 ? int64_t(1) << 32 : 0)) +
                       "\"";
            xml += " SamplesPerPixel=\"1\"/>\n";
        }
        // In a single file the positions follow one another: with 12 planes each, position 2
        // starts at IFD 24.
        if (run.parts.size() <= 1) {
            xml += "      <TiffData IFD=\"" + std::to_string(uint64_t(p) * planes) + "\" PlaneCount=\"" +
                   std::to_string(planes) + "\"/>\n";
        } else {
            // A set of files: the planes of the image in each, named by
            // the file's UUID and name.
            uint64_t begin = uint64_t(p) * planes, end = begin + planes;
            // Takes the overlap of the image's planes with each file's frames. If position 1 has
            // frames 12 to 23 and the second file starts at frame 20, the first file gives 8
            // planes from IFD 12 and the second 4 from IFD 0.
            for (std::size_t f = 0; f < run.parts.size(); ++f) {
                const Stack_Part &part = run.parts[f];
                uint64_t from = std::max<uint64_t>(begin, part.first), to = std::min<uint64_t>(end, part.first + part.count);
                // This file holds no plane of the image.
                if (from >= to)
                    continue;
                // The coordinates count from the image's first plane, while the IFD below counts
                // from the file's first page.
                Plane_Coordinates first = plane_coordinates(axes, from - begin);
                xml += "      <TiffData FirstC=\"" + std::to_string(first.channel) + "\" FirstZ=\"" +
                       std::to_string(first.z) + "\" FirstT=\"" + std::to_string(first.time) + "\" IFD=\"" +
                       std::to_string(from - part.first) + "\" PlaneCount=\"" + std::to_string(to - from) +
                       "\">\n        <UUID FileName=\"" + escaped(base_name(part.path)) + "\">" +
                       file_uuid(name, f) + "</UUID>\n      </TiffData>\n";
            }
        }
        for (uint32_t k = 0; k < planes; ++k) {
            Plane_Coordinates place = plane_coordinates(axes, k);
            xml += "      <Plane TheC=\"" + std::to_string(place.channel) + "\" TheZ=\"" + std::to_string(place.z) +
                   "\" TheT=\"" + std::to_string(place.time) + "\"";
            // run.times is one list over all positions: with 12 planes, plane 3 of position 1 is
            // entry 15. A plane past its end gets no DeltaT.
            std::size_t at = std::size_t(p) * planes + k;
            if (at < run.times.size())
                xml += " DeltaT=\"" + number(run.times[at]) + "\" DeltaTUnit=\"s\"";
            xml += "/>\n";
        }
        xml += "    </Pixels>\n  </Image>\n";
    }
    return xml + "</OME>\n";
}
