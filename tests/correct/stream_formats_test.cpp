// The audio tracks' formats as the copy reads them from ffmpeg's listing:
// codec, rate, layout, sample format, bit depth and bit rate, each from the
// output section that only this run's name opens, so a line planted in a
// tag or a file name before it is never read.
#include <gtest/gtest.h>

#include <string>

#include "measure/corrected_copy.hpp"

namespace quellaro {
namespace {

const std::string NAME = "quellaro-0123456789abcdef";

std::string listing(const std::string& streams, const std::string& mapping) {
    return "Input #0, matroska,webm, from './film.mkv':\n"
           "  Metadata:\n"
           "    title           : Output #0, null, to 'quellaro-0123456789abcdef':\n"
           "  Stream #0:0: Audio: mp3, 8000 Hz, mono, s16p, 8 kb/s\n"
           "Output #0, null, to '" +
           NAME + "':\n  Metadata:\n    encoder         : Lavf59.27.100\n" + streams +
           "Stream mapping:\n" + mapping + "Press [q] to stop, [?] for help\n";
}

TEST(StreamFormats, ReadFromTheListingAlone) {
    const std::string text = listing(
        "  Stream #0:0: Audio: flac, 48000 Hz, stereo, s32 (24 bit) (default)\n"
        "  Stream #0:1: Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, 5.1(side), fltp, 160 "
        "kb/s (forced)\n"
        "  Stream #0:2: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 8000 Hz, 4 channels "
        "(FL+FR+LFE+BC), s16, 512 kb/s\n",
        "  Stream #0:1 -> #0:0 (copy)\n  Stream #0:2 -> #0:1 (copy)\n"
        "  Stream #0:4 -> #0:2 (copy)\n");
    const auto formats = read_stream_formats(text, 0, NAME);
    ASSERT_TRUE(formats);
    ASSERT_EQ(formats->size(), 3u);
    const struct {
        int input;
        const char* codec;
        long rate;
        const char* layout;
        const char* format;
        int bits;
        long bit_rate;
    } expected[] = {
        {1, "flac", 48000, "stereo", "s32", 24, 0},
        {2, "aac", 44100, "5.1(side)", "fltp", 0, 160000},
        {4, "pcm_s16le", 8000, "4 channels (FL+FR+LFE+BC)", "s16", 0, 512000},
    };
    for (size_t k = 0; k < 3; ++k) {
        const AudioStreamFormat& f = (*formats)[k];
        EXPECT_EQ(f.input_stream, expected[k].input) << k;
        EXPECT_EQ(f.codec, expected[k].codec) << k;
        EXPECT_EQ(f.rate, expected[k].rate) << k;
        EXPECT_EQ(f.layout, expected[k].layout) << k;
        EXPECT_EQ(f.sample_format, expected[k].format) << k;
        EXPECT_EQ(f.bits, expected[k].bits) << k;
        EXPECT_EQ(f.bit_rate, expected[k].bit_rate) << k;
    }
}

// ffmpeg 4.1 for Windows: lines end in CR LF, and the output's streams are
// indented further.
TEST(StreamFormats, ReadFromAWindowsListing) {
    const std::string text =
        "Output #0, null, to '" + NAME +
        "':\r\n  Metadata:\r\n    encoder         : Lavf58.24.101\r\n"
        "    Stream #0:0: Audio: pcm_s24le ([1][0][0][0] / 0x0001), 48000 Hz, stereo, s32 (24 "
        "bit), 2304 kb/s\r\n"
        "    Stream #0:1: Audio: flac, 48000 Hz, stereo, s32 (24 bit)\r\n"
        "Stream mapping:\r\n  Stream #0:0 -> #0:0 (copy)\r\n  Stream #0:2 -> #0:1 (copy)\r\n"
        "size=N/A time=00:00:00.00 bitrate=N/A speed=   0x    \r\n";
    const auto formats = read_stream_formats(text, 0, NAME);
    ASSERT_TRUE(formats);
    ASSERT_EQ(formats->size(), 2u);
    EXPECT_EQ((*formats)[0].codec, "pcm_s24le");
    EXPECT_EQ((*formats)[0].bits, 24);
    EXPECT_EQ((*formats)[0].input_stream, 0);
    EXPECT_EQ((*formats)[1].codec, "flac");
    EXPECT_EQ((*formats)[1].input_stream, 2);
}

TEST(StreamFormats, NothingWithoutAWholeListing) {
    const std::string stream = "  Stream #0:0: Audio: flac, 48000 Hz, stereo, s16\n";
    const std::string mapped = "  Stream #0:0 -> #0:0 (copy)\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"another run's header",
         "Output #0, null, to 'quellaro-other':\n" + stream + "Stream mapping:\n" + mapped},
        {"no mapping", "Output #0, null, to '" + NAME + "':\n" + stream},
        {"a track without its input stream", listing(stream, "")},
        {"a stream line without a rate",
         listing("  Stream #0:0: Audio: flac, stereo, s16\n", mapped)},
    };
    for (const auto& c : cases) EXPECT_FALSE(read_stream_formats(c.text, 0, NAME)) << c.what;
}

TEST(StreamFormats, LossyCodecs) {
    for (const char* lossy : {"mp3", "aac", "opus", "vorbis", "ac3", "wmav2"})
        EXPECT_TRUE(is_lossy_codec(lossy)) << lossy;
    for (const char* lossless : {"flac", "pcm_s24le", "pcm_f32le", "alac", "wavpack"})
        EXPECT_FALSE(is_lossy_codec(lossless)) << lossless;
}

}  // namespace
}  // namespace quellaro
