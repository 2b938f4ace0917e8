// How many files are measured at once, and how many threads ffmpeg gets: one
// per logical processor. ffmpeg's meter keeps one core busy per file, and its
// children run at a lower priority than the program, so a batch that fills
// every processor leaves the window and the desktop responsive.
#pragma once

namespace quellaro {

struct ThreadCount {
    unsigned processors;  // after the fallback: an unknown count counts as 4
    unsigned threads;     // the analysis thread count: the processors
};

// The logical processors as the platform reports them; 0 when it cannot
// tell.
unsigned reported_processors();

// `reported` is what the platform said; 0 means it could not tell.
ThreadCount thread_count_for(unsigned reported);

// Reads the machine's processor count afresh.
ThreadCount analysis_thread_count();

}  // namespace quellaro
