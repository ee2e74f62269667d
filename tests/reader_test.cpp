// SPDX-License-Identifier: MIT
#include "kavio/kavio_reader.h"

#include "byte_order.h"
#include "kavio_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks what reading a Kavio image gives for whole and damaged inputs: the return code, the exact
// messages and the pixels. A table pairs the bytes of a file with the expected outcome, and Reader
// runs each entry through a mapping, plain reads and a pipe. Further tests cut the pixel block at
// each byte, open a missing file and decode straight from memory. Most inputs start as a
// Kavio_Fixture, which is turned into bytes and then shortened or extended.
struct Reader_Case {
    const char *name;
    std::vector<unsigned char> bytes;
    int code;
    std::string err;               // with P for the path
    std::vector<uint16_t> pixels;  // on success
};

// GoogleTest finds this overload by argument-dependent lookup; without it, a failure would print
// the raw bytes of the struct.
void PrintTo(const Reader_Case &c, std::ostream *os)
{
    *os << c.name;
}

Kavio_Fixture fixture(int16_t width, int16_t height, std::vector<uint16_t> pixels, std::string comment = "")
{
    Kavio_Fixture f;
    f.width = width;
    f.height = height;
    f.pixels = std::move(pixels);
    f.comment = std::move(comment);
    return f;
}

// The cut is made before the trailing bytes are added, so it takes real file bytes away. It must
// not exceed the file's size, since the subtraction is unsigned.
std::vector<unsigned char> bytes_of(const Kavio_Fixture &f, std::size_t cut = 0, std::size_t trailing = 0)
{
    std::vector<unsigned char> bytes = kavio_file_bytes(f);
    bytes.resize(bytes.size() - cut);
    bytes.insert(bytes.end(), trailing, 0x5A);
    return bytes;
}

std::vector<Reader_Case> reader_cases()
{
    std::vector<uint16_t> six = {291, 1110, 16383, 0, 4096, 10940};
    Kavio_Fixture wrong_magic = fixture(3, 2, six);
    wrong_magic.magic[0] = 'i';
    wrong_magic.magic[1] = 'm';
    Kavio_Fixture swapped_magic = fixture(3, 2, six);
    swapped_magic.magic[0] = 'M';
    swapped_magic.magic[1] = 'I';
    Kavio_Fixture one_wrong_first = fixture(3, 2, six);
    one_wrong_first.magic[0] = 'i';
    Kavio_Fixture one_wrong_second = fixture(3, 2, six);
    one_wrong_second.magic[1] = 'm';
    Kavio_Fixture long_comment = fixture(3, 2, six, std::string(65535, 'c'));
    Kavio_Fixture comment_past_end = fixture(3, 2, {}, "short");
    comment_past_end.comment_length = 10;

    // Claims 32767 * 32767 = 1073676289 pixels, which still fits in int32_t, but only 100 - 64 =
    // 36 bytes follow the header. They make 18 whole values, the count expected in the message.
    std::vector<unsigned char> huge_claim = kavio_header_bytes(fixture(32767, 32767, {}));
    huge_claim.resize(100, 0x11);

    // The count is of whole 16-bit values present: six pixels take 12 bytes, so cutting 1 leaves
    // 11 and gives 5, while cutting 11 leaves 1 and gives 0.
    auto short_at = [](int count) { return " Error reading {P} at " + std::to_string(count) + "\nFile name = {P}\n"; };
    return {
        {"Empty", {}, -1, "EOF in {P} (header)\n", {}},
        {"OneByteShortOfHeader", std::vector<unsigned char>(63, 'I'), -1, "EOF in {P} (header)\n", {}},
        {"LowerCaseMagic", bytes_of(wrong_magic), -11, "This is not Kavio image file.\nFile name = {P}\n", {}},
        {"SwappedMagic", bytes_of(swapped_magic), -11, "This is not Kavio image file.\nFile name = {P}\n", {}},
        {"FirstMagicByteWrong", bytes_of(one_wrong_first), -11, "This is not Kavio image file.\nFile name = {P}\n", {}},
        {"SecondMagicByteWrong", bytes_of(one_wrong_second), -11, "This is not Kavio image file.\nFile name = {P}\n", {}},
        {"CommentPastEnd", bytes_of(comment_past_end), -13, "EOF found (comment)\nFile name = {P}\n", {}},
        {"BlockOneByteShort", bytes_of(fixture(3, 2, six), 1), 1, short_at(5), {}},
        {"BlockOfOneByte", bytes_of(fixture(3, 2, six), 11), 1, short_at(0), {}},
        {"NegativeWidth", bytes_of(fixture(-3, 2, six)), 1, short_at(0), {}},
        {"NegativeHeight", bytes_of(fixture(3, -2, six)), 1, short_at(0), {}},
        {"HugeClaimInSmallFile", huge_claim, 1, short_at(18), {}},
        {"NoComment", bytes_of(fixture(3, 2, six)), 0, "", six},
        {"LongestComment", bytes_of(long_comment), 0, "", six},
        {"TrailingBytesIgnored", bytes_of(fixture(3, 2, six), 0, 7), 0, "", six},
        {"ValuesAbove14Bits", bytes_of(fixture(2, 2, {16384, 40000, 65535, 32768})), 0, "", {16384, 40000, 65535, 32768}},
        {"BothDimensionsNegative", bytes_of(fixture(-2, -3, six)), 0, "", six},
        {"ZeroWidth", bytes_of(fixture(0, 5, {})), 0, "", {}},
        {"ZeroHeight", bytes_of(fixture(7, 0, {}), 0, 3), 0, "", {}},
    };
}

// The same file through each way of reading: mapped, read from a regular
// file, and from a pipe.
enum class Source { mapped, read, pipe };

void PrintTo(Source source, std::ostream *os)
{
    *os << int(source);
}

class Reader : public testing::TestWithParam<std::tuple<Reader_Case, Source>> {};

std::vector<uint16_t> frame_pixels(const Kavio_Frame &frame)
{
    std::vector<uint16_t> pixels;
    int32_t n = kavio_pixel_count(frame.width, frame.height);
    for (int32_t i = 0; i < n; ++i)
        pixels.push_back(read_u16le(frame.pixels + 2 * i));
    return pixels;
}

std::string reader_case_name(const testing::TestParamInfo<Reader::ParamType> &info)
{
    // Indexed by the enumerator's value, so the order must follow Source. GoogleTest needs the
    // joined names, such as EmptyPipe, to be unique.
    static const char *const sources[] = {"Mapped", "Read", "Pipe"};
    return std::string(std::get<0>(info.param).name) + sources[int(std::get<1>(info.param))];
}

TEST_P(Reader, GivesTheCodeAndMessages)
{
    const Reader_Case &c = std::get<0>(GetParam());
    Source source = std::get<1>(GetParam());
    Scratch scratch;
    std::string path = scratch.path("input.kav");
    std::thread feeder;
    if (source == Source::pipe) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        std::signal(SIGPIPE, SIG_IGN); // the reader may stop before the end
        // Opening a FIFO for writing blocks until a reader opens it, so this has to run beside
        // read_kavio_file.
        feeder = std::thread([&] {
            int fd = open(path.c_str(), O_WRONLY);
            for (std::size_t at = 0; fd >= 0 && at < c.bytes.size();) {
                // write may take fewer bytes than offered, so the position moves by what was
                // taken. Once the reader has closed its end, write fails and the loop stops.
                ssize_t n = write(fd, c.bytes.data() + at, std::min<std::size_t>(c.bytes.size() - at, 4096));
                if (n <= 0)
                    break;
                at += std::size_t(n);
            }
            // Closing the write end is what gives the reader its end of file.
            close(fd);
        });
    } else {
        ASSERT_TRUE(write_file(path, c.bytes));
    }

    std::size_t fds_before = open_descriptors();
    Kavio_Frame frame;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = read_kavio_file(path.c_str(), frame, source == Source::mapped);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Joined before the descriptors are counted again, as the feeder holds one of its own until it
    // is done.
    if (feeder.joinable())
        feeder.join();

    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, replace_all(c.err, "{P}", path));
    // The expected size is decoded from the case's own bytes; after a failure the frame's contents
    // are not compared.
    if (code == 0) {
        Kavio_Header header;
        decode_kavio_header(c.bytes.data(), header);
        EXPECT_EQ(frame.width, header.width);
        EXPECT_EQ(frame.height, header.height);
        EXPECT_EQ(frame_pixels(frame), c.pixels);
    }
    // Whatever the outcome, nothing of the file stays open or mapped once
    // the frame is released: a batch of thousands must not run out.
    release_kavio_frame(frame);
    EXPECT_EQ(open_descriptors(), fds_before);
    // /proc/self/maps names the file behind each mapping, so one left behind would show up here.
    EXPECT_EQ(read_text("/proc/self/maps").find(path), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, Reader,
                         testing::Combine(testing::ValuesIn(reader_cases()),
                                          testing::Values(Source::mapped, Source::read, Source::pipe)),
                         reader_case_name);

// The file has 64 + 1 + 30 = 95 bytes and the cuts stay within the pixels, so the header and
// comment are whole each time. Cutting 1 leaves 29 bytes, or 14 values; cutting 29 or 30 leaves
// none.
TEST(ReaderShortBlock, EveryCutPointReportsTheWholeValuesLeft)
{
    std::vector<unsigned char> whole = kavio_file_bytes(fixture(5, 3, std::vector<uint16_t>(15, 0xBEEF), "c"));
    Scratch scratch;
    std::string path = scratch.path("cut.kav");
    for (std::size_t cut = 1; cut <= 30; ++cut) {
        std::vector<unsigned char> bytes(whole.begin(), whole.end() - long(cut));
        ASSERT_TRUE(write_file(path, bytes));
        for (bool may_map : {true, false}) {
            Kavio_Frame frame;
            testing::internal::CaptureStderr();
            int code = read_kavio_file(path.c_str(), frame, may_map);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(code, 1);
            EXPECT_EQ(err, " Error reading " + path + " at " + std::to_string((30 - cut) / 2) + "\nFile name = " + path + "\n")
                << "cut " << cut;
        }
    }
}

// Unlike the failures in the table, this one writes to standard output and leaves standard error
// empty, so both are captured.
TEST(ReaderOpen, MissingFileIsReportedOnStandardOutput)
{
    Scratch scratch;
    std::string path = scratch.path("absent.kav");
    Kavio_Frame frame;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = read_kavio_file(path.c_str(), frame);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "can not open " + path + " for input\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(code, -10);
}

TEST(ReaderLayout, RowOneColumnZeroIsTheFourthValue)
{
    std::vector<unsigned char> bytes = kavio_file_bytes(fixture(3, 2, {10, 11, 12, 13, 14, 15}, "abc"));
    Kavio_Frame frame;
    ASSERT_EQ(decode_kavio(bytes.data(), bytes.size(), "memory", frame), 0);
    EXPECT_EQ(read_u16le(frame.pixels + 2 * (1 * frame.width + 0)), 13);
    // The frame points into the caller's buffer, not at a copy, so the buffer has to outlive it.
    // The 3-byte comment puts the pixels at the odd offset 67.
    EXPECT_EQ(frame.pixels, bytes.data() + 64 + 3);
}

} // namespace
