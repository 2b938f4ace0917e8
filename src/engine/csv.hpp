// The CSV export file: its name, its text and writing it to disk. No window
// needed, so the same code writes the same bytes on every platform.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "engine/records.hpp"

namespace quellaro {

// The whole file for the given records: byte-order mark, header, one line per
// record, each ended by CR LF.
std::string csv_text(const std::vector<ResultRecord>& records);

// A value as the file holds it: one digit after a full stop, whatever the
// locale; "-0.0" keeps its sign. Infinities read "inf" and "-inf".
std::string csv_number(double value);

// How a write treats a target that takes its bytes at a reader's pace (a
// pipe, a FIFO).
enum class WriteMode {
    // The window's: never wait, so the window never freezes. A FIFO nobody
    // reads fails at once, and a pipe gets the text only when it can hold all
    // of it at once (grown where the system lets it); otherwise nothing is
    // written, so the reader never sees a cut file.
    never_wait,
    // A command-line program's: wait for the reader, as any other does.
    wait,
};

// Where the CSV goes, opened before there is anything to write, so that a
// target that cannot be written is found before an hour of measuring. A
// regular file, or a name not yet taken, is only tried: an existing file
// keeps its content, and a file made for the try is removed again, until
// write() creates or replaces it. Any other target (a pipe, a FIFO, a device)
// stays open from here to write(), so its reader sees one stream; a FIFO that
// nobody reads fails here in either mode.
class CsvOutput {
  public:
    CsvOutput(std::string path, WriteMode mode);
    ~CsvOutput();
    CsvOutput(const CsvOutput&) = delete;
    CsvOutput& operator=(const CsvOutput&) = delete;

    // Why the target cannot be written, or nothing.
    const std::optional<std::string>& failure() const { return failure_; }

    // Writes the records, once. Returns the failure's message, or nothing on
    // success. The target is closed on every path; a file that could not be
    // created is left as it was.
    std::optional<std::string> write(const std::vector<ResultRecord>& records);

  private:
    std::optional<std::string> open_target();

    std::string path_;
    WriteMode mode_;
    std::optional<std::string> failure_;
#ifdef _WIN32
    std::FILE* held_ = nullptr;  // a target that is no regular file
#else
    int held_ = -1;  // the descriptor of a target that is no regular file
#endif
};

// Creates or replaces the file at path (UTF-8) and writes the records: a
// CsvOutput opened and written at once.
std::optional<std::string> write_csv(const std::string& path,
                                     const std::vector<ResultRecord>& records, WriteMode mode);

// "audio_analysis_YYYYMMDD_HHMMSS.csv" for the given local time.
std::string default_export_name(const std::tm& local);

// The local clock, to the second.
std::tm local_time_now();

}  // namespace quellaro
