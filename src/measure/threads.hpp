// How many threads ffmpeg gets: half the logical processors, at least one.
#pragma once

namespace quellaro {

struct ThreadCount {
    unsigned processors;  // after the fallback: an unknown count counts as 4
    unsigned threads;     // max(1, processors / 2)
};

// `reported` is what the platform said; 0 means it could not tell.
ThreadCount thread_count_for(unsigned reported);

// Reads the machine's processor count afresh.
ThreadCount analysis_thread_count();

}  // namespace quellaro
