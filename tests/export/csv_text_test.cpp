// The bytes of the export file for tables of records, and the proposed name.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "engine/csv.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {
namespace {

const std::string HEAD =
    "\xEF\xBB\xBF"
    "File Name,File Path,LUFS,TP,LRA,Error\r\n";

ResultRecord measured(std::string name, std::string path, std::optional<double> lufs,
                      std::optional<double> tp, std::optional<double> lra) {
    return {std::move(name), std::move(path), lufs, tp, lra, std::nullopt};
}

ResultRecord failed(std::string name, std::string path, std::string error) {
    return {std::move(name), std::move(path), std::nullopt,
            std::nullopt,    std::nullopt,    std::move(error)};
}

struct TextCase {
    const char* what;
    ResultRecord record;
    std::string line;  // the record's bytes, CR LF included
};

// A name 60 columns wide, which the table cuts to 40 with "...".
const std::string LONG_NAME =
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"  // 日本語
    "_a_very_long_recording_name_for_the_table_2026.wav";

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.what;
}

class CsvLine : public ::testing::TestWithParam<TextCase> {};

TEST_P(CsvLine, IsWrittenByteForByte) {
    const TextCase& c = GetParam();
    EXPECT_EQ(csv_text({c.record}), HEAD + c.line) << c.what;
}

const TextCase LINE_CASES[] = {
    {"measured file: values with one decimal, empty error, comma before CR LF",
     measured("a.wav", "/music/a.wav", -23.0, -1.0, 5.0), "a.wav,/music/a.wav,-23.0,-1.0,5.0,\r\n"},
    {"comma in name and path",
     measured("Bach, J.S. - Air.flac", "/m/Bach, J.S./Bach, J.S. - Air.flac", -16.04, -0.96, 7.25),
     "\"Bach, J.S. - Air.flac\",\"/m/Bach, J.S./Bach, J.S. - Air.flac\",-16.0,-1.0,7.2,\r\n"},
    {"double quotes are doubled inside quotes",
     measured("say \"hi\".mp3", "/m/\"q\"/say \"hi\".mp3", -9.5, 0.5, 1.0),
     "\"say \"\"hi\"\".mp3\",\"/m/\"\"q\"\"/say \"\"hi\"\".mp3\",-9.5,0.5,1.0,\r\n"},
    {"lone LF inside an error stays a lone LF",
     failed("x.wav", "/m/x.wav", "first line\nsecond line"),
     "x.wav,/m/x.wav,,,,\"first line\nsecond line\"\r\n"},
    {"lone CR inside an error stays a lone CR", failed("x.wav", "/m/x.wav", "one\rtwo"),
     "x.wav,/m/x.wav,,,,\"one\rtwo\"\r\n"},
    {"CR LF inside an error is kept as it is", failed("x.wav", "/m/x.wav", "one\r\ntwo\n"),
     "x.wav,/m/x.wav,,,,\"one\r\ntwo\n\"\r\n"},
    {"LF in a file name", measured("two\nlines.wav", "/m/two\nlines.wav", -20.0, -3.0, 2.0),
     "\"two\nlines.wav\",\"/m/two\nlines.wav\",-20.0,-3.0,2.0,\r\n"},
    {"negative zero keeps its sign", measured("z.wav", "/z.wav", -0.0, -0.0, 0.0),
     "z.wav,/z.wav,-0.0,-0.0,0.0,\r\n"},
    {"only some values: no TP", measured("p.wav", "/p.wav", -23.0, std::nullopt, 4.0),
     "p.wav,/p.wav,-23.0,,4.0,\r\n"},
    {"only some values: TP alone", measured("p.wav", "/p.wav", std::nullopt, -2.0, std::nullopt),
     "p.wav,/p.wav,,-2.0,,\r\n"},
    {"no values at all and no error",
     measured("n.wav", "/n.wav", std::nullopt, std::nullopt, std::nullopt), "n.wav,/n.wav,,,,\r\n"},
    {"failed: Too short", failed("s.wav", "/s.wav", "Too short"), "s.wav,/s.wav,,,,Too short\r\n"},
    {"failed: File not found", failed("g.wav", "/g.wav", "File not found"),
     "g.wav,/g.wav,,,,File not found\r\n"},
    {"failed: ffmpeg not found", failed("f.wav", "/f.wav", "ffmpeg not found"),
     "f.wav,/f.wav,,,,ffmpeg not found\r\n"},
    {"failed: ffmpeg error", failed("e.wav", "/e.wav", "ffmpeg error"),
     "e.wav,/e.wav,,,,ffmpeg error\r\n"},
    {"failed with a long message holding commas and quotes",
     failed("o.wav", "/o.wav", "Cannot start \"ffmpeg\": Permission denied, errno 13"),
     "o.wav,/o.wav,,,,\"Cannot start \"\"ffmpeg\"\": Permission denied, errno 13\"\r\n"},
    {"empty error text is an empty field", failed("q.wav", "/q.wav", ""), "q.wav,/q.wav,,,,\r\n"},
    {"Japanese name, bare",
     measured("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.flac",
              "/\xE9\x9F\xB3/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.flac", -14.0, -1.0, 6.0),
     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.flac,/\xE9\x9F\xB3/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"
     ".flac,-14.0,-1.0,6.0,\r\n"},
    {"Arabic name, bare",
     measured("\xD8\xA3\xD8\xBA\xD9\x86\xD9\x8A\xD8\xA9.mp3",
              "/m/\xD8\xA3\xD8\xBA\xD9\x86\xD9\x8A\xD8\xA9.mp3", -18.3, -2.1, 3.3),
     "\xD8\xA3\xD8\xBA\xD9\x86\xD9\x8A\xD8\xA9.mp3,/m/\xD8\xA3\xD8\xBA\xD9\x86\xD9\x8A\xD8\xA9.mp3,"
     "-18.3,-2.1,3.3,\r\n"},
    {"emoji outside the BMP, bare",
     measured("\xF0\x9F\x8E\xB5 song.ogg", "/m/\xF0\x9F\x8E\xB5 song.ogg", -11.0, 0.0, 9.0),
     "\xF0\x9F\x8E\xB5 song.ogg,/m/\xF0\x9F\x8E\xB5 song.ogg,-11.0,0.0,9.0,\r\n"},
    {"blanks and tabs at the ends stay bare",
     measured(" a\tb .wav", "/m/ a\tb .wav ", -1.0, -1.0, 1.0),
     " a\tb .wav,/m/ a\tb .wav ,-1.0,-1.0,1.0,\r\n"},
    {"a name the table shortens is written in full",
     measured(LONG_NAME, "/m/" + LONG_NAME, -23.0, -1.0, 5.0),
     LONG_NAME + ",/m/" + LONG_NAME + ",-23.0,-1.0,5.0,\r\n"},
    {"backslashes and a Windows path are not touched",
     measured("a.wav", "C:\\Music\\a.wav", -23.0, -1.0, 5.0),
     "a.wav,C:\\Music\\a.wav,-23.0,-1.0,5.0,\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Records, CsvLine, ::testing::ValuesIn(LINE_CASES));

TEST(CsvText, TheLongNameIsOneTheTableShortens) {
    // Guards the case above: it only means something if the table cuts it.
    EXPECT_NE(shorten_name(LONG_NAME), LONG_NAME);
}

TEST(CsvText, NoRecordsGiveTheMarkAndHeaderOnly) {
    EXPECT_EQ(csv_text({}), HEAD);
}

TEST(CsvText, RecordsKeepTheirOrderAndTheMarkComesOnce) {
    std::vector<ResultRecord> records = {
        measured("b.wav", "/m/b.wav", -20.0, -2.0, 3.0),
        failed("a.wav", "/m/a.wav", "Too short"),
        measured("\xEF\xBB\xBF"
                 "c.wav",
                 "/m/c.wav", -1.0, -1.0, 1.0),
    };
    EXPECT_EQ(csv_text(records), HEAD +
                                     "b.wav,/m/b.wav,-20.0,-2.0,3.0,\r\n"
                                     "a.wav,/m/a.wav,,,,Too short\r\n"
                                     "\xEF\xBB\xBF"
                                     "c.wav,/m/c.wav,-1.0,-1.0,1.0,\r\n");
}

const std::string VERDICT_HEAD =
    "\xEF\xBB\xBF"
    "File Name,File Path,LUFS,TP,LRA,Error,Target,Verdict,Reason,Max momentary,Max short-term,"
    "Length,Track,Dual mono\r\n";

ResultRecord with_history(ResultRecord r, std::optional<double> momentary,
                          std::optional<double> short_term, std::optional<double> length) {
    r.max_momentary = momentary;
    r.max_short_term = short_term;
    r.length_seconds = length;
    return r;
}

TEST(CsvWithVerdicts, EachRowCarriesItsVerdictAndTheMeterExtras) {
    ResultRecord track = with_history(
        measured("film.mkv 2/3 5.1 eng", "/v/film.mkv", -23.4, -1.5, 7.0), -17.26, -19.04, 5400.04);
    track.track = 2;
    track.track_label = "2/3 5.1 eng";
    ResultRecord mono =
        with_history(measured("voice.wav", "/v/voice.wav", -22.0, -4.0, 3.0), -14.0, -18.0, 0.96);
    mono.dual_mono = true;
    const std::vector<ResultRecord> records = {
        track,
        mono,
        with_history(measured("ad.wav", "/v/ad.wav", -23.0, -1.0, 2.0), -14.95, -17.6, 30.0),
        failed("s.wav", "/v/s.wav", "Too short"),
        measured("odd.wav", "/v/odd.wav", std::nullopt, -3.0, std::nullopt),
        with_history(measured("q, \"x\".wav", "/v/q.wav", -30.0, -9.0, 1.0), std::nullopt,
                     std::nullopt, std::nullopt),
    };
    EXPECT_EQ(csv_text_with_verdicts(records, *find_target("ebu-r128-s1")),
              VERDICT_HEAD +
                  "film.mkv 2/3 5.1 eng,/v/film.mkv,-23.4,-1.5,7.0,,EBU R 128 s1 (short-form),"
                  "Pass,,-17.3,-19.0,5400.0,2/3 5.1 eng,\r\n"
                  "voice.wav,/v/voice.wav,-22.0,-4.0,3.0,,EBU R 128 s1 (short-form),Fail,"
                  "0.5 LU too loud,-14.0,-18.0,1.0,,yes\r\n"
                  "ad.wav,/v/ad.wav,-23.0,-1.0,2.0,,EBU R 128 s1 (short-form),Fail,"
                  "short-term max 0.4 LU over,-14.9,-17.6,30.0,,\r\n"
                  "s.wav,/v/s.wav,,,,Too short,EBU R 128 s1 (short-form),,,,,,,\r\n"
                  "odd.wav,/v/odd.wav,,-3.0,,,EBU R 128 s1 (short-form),,,,,,,\r\n"
                  "\"q, \"\"x\"\".wav\",/v/q.wav,-30.0,-9.0,1.0,,EBU R 128 s1 (short-form),Fail,"
                  "6.5 LU too quiet,,,,,\r\n");
}

TEST(CsvWithVerdicts, StartsEachLineWithThePlainFilesSixColumns) {
    const std::vector<ResultRecord> records = {
        measured("a.wav", "/m/a.wav", -16.0, -1.0, 5.0),
        failed("x.wav", "/m/x.wav", "first line\nsecond, line"),
        measured("two\nlines.wav", "/m/two\nlines.wav", -0.0, std::nullopt, 0.0),
    };
    const std::string plain = csv_text(records);
    const std::string long_form = csv_text_with_verdicts(records, default_target());
    // Line by line: each plain line, without its CR LF, starts the long one.
    size_t p = HEAD.size();
    size_t q = VERDICT_HEAD.size();
    ASSERT_TRUE(long_form.starts_with(VERDICT_HEAD));
    for (size_t i = 0; i < records.size(); ++i) {
        // No record here holds a CR LF inside a field.
        const size_t p_end = plain.find("\r\n", p);
        const std::string line = plain.substr(p, p_end - p);
        EXPECT_EQ(long_form.compare(q, line.size(), line), 0) << line;
        EXPECT_EQ(long_form[q + line.size()], ',') << line;
        p = p_end + 2;
        q = long_form.find("\r\n", q + line.size()) + 2;
    }
    EXPECT_EQ(p, plain.size());
    EXPECT_EQ(q, long_form.size());
}

TEST(CsvWithVerdicts, NamesTheTargetEvenACustomOne) {
    const ParsedTarget custom = parse_custom_target("integrated=-18,tolerance=1,lra=4");
    ASSERT_TRUE(custom.target);
    EXPECT_EQ(
        csv_text_with_verdicts({measured("a.wav", "/a.wav", -18.0, -2.0, 4.1)}, *custom.target),
        VERDICT_HEAD +
            "a.wav,/a.wav,-18.0,-2.0,4.1,,\"Custom (integrated=-18.0,tolerance=1.0,"
            "true-peak=-1.0,lra=4.0)\",Fail,loudness range 0.1 LU over,,,,,\r\n");
    EXPECT_EQ(csv_text_with_verdicts({}, default_target()), VERDICT_HEAD);
}

struct NumberCase {
    double value;
    const char* text;
};

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << c.text;
}

class CsvNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(CsvNumber, HasOneDecimalRoundedFromTheStoredValue) {
    EXPECT_EQ(csv_number(GetParam().value), GetParam().text) << GetParam().value;
}

const NumberCase NUMBER_CASES[] = {
    {-23.0, "-23.0"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {-0.04, "-0.0"},  // rounds to zero and keeps the sign
    {0.04, "0.0"},
    {0.05, "0.1"},  // stored a little above 0.05
    {0.15, "0.1"},  // stored a little below 0.15
    {0.25, "0.2"},  // an exact tie goes to the even digit
    {0.35, "0.3"},  // stored a little below
    {2.75, "2.8"},  // an exact tie goes to the even digit
    {-23.25, "-23.2"},
    {-23.45, "-23.4"},  // stored a little above -23.45
    {-0.05, "-0.1"},
    {99.95, "100.0"},  // stored a little above, carries into a new digit
    {-70.0, "-70.0"},
    {1e-300, "0.0"},
    {123456.789, "123456.8"},
    {1e20, "100000000000000000000.0"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
};

INSTANTIATE_TEST_SUITE_P(Values, CsvNumber, ::testing::ValuesIn(NUMBER_CASES));

TEST(CsvNumber, AgreesWithPrintfFixedPointInTheCLocale) {
    // Ordinary fixed-point formatting is the reference; sweep ties, near-ties
    // and scattered values over the range loudness values take.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
    std::vector<double> values;
    for (int k = -2000; k <= 2000; ++k) {
        double tie = k / 20.0;
        values.push_back(tie);
        values.push_back(std::nextafter(tie, 1e9));
        values.push_back(std::nextafter(tie, -1e9));
    }
    std::uint64_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        values.push_back(static_cast<double>(state >> 11) / 9007199254740992.0 * 240.0 - 200.0);
    }
    for (double v : values) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", v);
        ASSERT_EQ(csv_number(v), buf) << "value " << v;
    }
}

struct NameCase {
    int year, month, day, hour, minute, second;
    const char* name;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

class DefaultName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DefaultName, IsTheLocalDateAndTimePadded) {
    const NameCase& c = GetParam();
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(default_export_name(t), c.name);
}

const NameCase NAME_CASES[] = {
    {2026, 12, 17, 0, 39, 11, "audio_analysis_20261217_003911.csv"},
    {2001, 1, 2, 3, 4, 5, "audio_analysis_20010102_030405.csv"},
    {1999, 12, 31, 23, 59, 59, "audio_analysis_19991231_235959.csv"},
    {2024, 2, 29, 12, 0, 0, "audio_analysis_20240229_120000.csv"},
};

INSTANTIATE_TEST_SUITE_P(Clock, DefaultName, ::testing::ValuesIn(NAME_CASES));

}  // namespace
}  // namespace quellaro
