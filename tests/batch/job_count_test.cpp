// How many files a run measures at once: --jobs or the processors, fitted to
// the limit on open files, and the note when that limit lowered it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "engine/job_count.hpp"

namespace quellaro {
namespace {

constexpr size_t ANY = std::numeric_limits<size_t>::max();
constexpr unsigned NO_LIMIT = std::numeric_limits<unsigned>::max();  // none on open files

TEST(JobCount, AskedOrOnePerProcessorFittedToTheOpenFileLimit) {
    struct Case {
        const char* what;
        unsigned asked;
        unsigned processors;
        size_t files;
        unsigned room;  // measurements the open-file limit leaves room for
        unsigned jobs;
        unsigned wanted;
        const char* note;
    };
    const char* const none = "";
    const Case cases[] = {
        {"default, 8 processors", 0, 8, ANY, NO_LIMIT, 8, 8, none},
        {"default, 1 processor", 0, 1, ANY, NO_LIMIT, 1, 1, none},
        {"default, processors unknown", 0, 0, ANY, NO_LIMIT, 4, 4, none},
        {"asked 1", 1, 8, ANY, NO_LIMIT, 1, 1, none},
        {"asked 1, processors unknown", 1, 0, ANY, NO_LIMIT, 1, 1, none},
        {"asked more than processors", 12, 1, ANY, NO_LIMIT, 12, 12, none},
        {"asked fewer than processors", 3, 8, ANY, NO_LIMIT, 3, 3, none},
        {"asked, room enough", 16, 8, ANY, 16, 16, 16, none},
        {"asked, room for fewer", 200, 8, ANY, 8, 8, 200,
         "measuring 8 files at once, not 200: the limit on open files is 64 (ulimit -n)"},
        {"default, room for one", 0, 8, ANY, 1, 1, 8,
         "measuring 1 file at once, not 8: the limit on open files is 64 (ulimit -n)"},
        {"default, processors unknown, room for fewer", 0, 0, ANY, 3, 3, 4,
         "measuring 3 files at once, not 4: the limit on open files is 64 (ulimit -n)"},
        {"asked, no room at all still measures one", 5, 8, ANY, 0, 1, 5,
         "measuring 1 file at once, not 5: the limit on open files is 64 (ulimit -n)"},
        // A run wants no more than its files, and the note says so.
        {"fewer files than asked", 256, 8, 150, 8, 8, 150,
         "measuring 8 files at once, not 150: the limit on open files is 64 (ulimit -n)"},
        {"fewer files than processors", 0, 8, 2, NO_LIMIT, 2, 2, none},
        {"fewer files than the room", 256, 8, 3, 8, 3, 3, none},
        {"one file", 0, 8, 1, 1, 1, 1, none},
        {"no file", 0, 8, 0, NO_LIMIT, 1, 1, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned> fits;
        MachineAllows machine{c.processors, [&](unsigned wanted) {
                                  fits.push_back(wanted);
                                  if (c.room == NO_LIMIT) return JobsFit{wanted, 0};
                                  return JobsFit{std::min(wanted, c.room), 64};
                              }};
        const JobCount got = fit_job_count(c.asked, machine, c.files);
        EXPECT_EQ(got.jobs, c.jobs);
        EXPECT_EQ(got.wanted, c.wanted);
        EXPECT_EQ(got.lowered(), *c.note != '\0');
        EXPECT_EQ(job_count_note(got), c.note);
        // The limit is asked once, for what the run wants, and only when
        // more than one measurement is wanted: one always runs.
        if (c.wanted > 1)
            EXPECT_EQ(fits, std::vector<unsigned>{c.wanted});
        else
            EXPECT_TRUE(fits.empty());
    }
}

// Where the machine cannot tell its limit (or has none, as on Windows), the
// count is as asked.
TEST(JobCount, WithoutAnOpenFileLimitTheCountIsAsAsked) {
    const JobCount got = fit_job_count(6, MachineAllows{2, {}});
    EXPECT_EQ(got.jobs, 6u);
    EXPECT_FALSE(got.lowered());
    EXPECT_EQ(job_count_note(got), "");
}

}  // namespace
}  // namespace quellaro
