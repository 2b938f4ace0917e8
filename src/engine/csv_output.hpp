// Where the CSV goes: a file (written whole or not at all), a pipe, a FIFO or
// a device. csv.hpp makes the text; this puts it in place.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "engine/records.hpp"

namespace quellaro {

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

// A file that the CSV must never replace (a measured file), and the name it
// is reported by.
struct InputFile {
    std::string path;
    FileIdentity identity;
};

// Where the CSV goes, opened before there is anything to write, so that a
// target that cannot be written is found before an hour of measuring.
//
// A regular file, or a name not yet taken, is written whole or not at all:
// a symbolic link is followed to its target once, here, and a hidden
// temporary file (".NAME.quellaro-XXXXXX") is made beside that target. The
// text goes into the temporary file, which then takes the old file's mode
// and is renamed over it; a full disk or an interruption keeps the old file
// as it was. Until write(), the target itself is only tried: an existing
// file keeps its content, and a new name stays free. (A file that may be
// written in a folder that takes no new file is written in place: the user
// may write it, so refusing would be wrong.)
//
// Any other target (a pipe, a FIFO, a device) stays open from here to
// write(), so its reader sees one stream; a FIFO that nobody reads fails here
// in either mode.
//
// The CSV never replaces one of `inputs`: neither what the target names now
// nor what it names at the moment of the rename, so a link swapped in during
// the measuring cannot turn the CSV onto an input.
class CsvOutput {
  public:
    CsvOutput(std::string path, WriteMode mode, std::vector<InputFile> inputs = {});
    ~CsvOutput();
    CsvOutput(const CsvOutput&) = delete;
    CsvOutput& operator=(const CsvOutput&) = delete;

    // Why the target cannot be written, or nothing.
    const std::optional<std::string>& failure() const { return failure_; }

    // Whether the failure is that the target is one of the inputs; the
    // failure then reads "the CSV would overwrite an input file: PATH".
    bool refused_input() const { return refused_input_; }

    // The files the CSV will finally be: the temporary file (which becomes
    // the CSV), the existing file it replaces, or the file a pipe-less
    // target was opened as. Another writer (the curves) must not write over
    // any of them.
    std::vector<FileIdentity> identities() const;

    // Writes the records, once. Returns the failure's message, or nothing on
    // success. The target is closed on every path; a file that could not be
    // written is left as it was, and the temporary file is gone.
    std::optional<std::string> write(const std::vector<ResultRecord>& records);
    // The same for a whole text made elsewhere: the CSV with verdicts, and
    // the settings file, which must never be left half written either.
    std::optional<std::string> write_text(const std::string& text);

    // Removes the temporary file without writing: for an interruption, from
    // another thread while the owner does not touch the output.
    void discard();

  private:
    std::optional<std::string> open_target();
    std::optional<std::string> open_special();
    std::optional<std::string> refuse_if_input(const std::optional<FileIdentity>& identity);
    std::optional<std::string> write_special(const std::string& text);
    std::optional<std::string> replace_target(const std::string& text);

    std::string path_;
    WriteMode mode_;
    std::vector<InputFile> inputs_;
    std::optional<std::string> failure_;
    bool refused_input_ = false;
    bool replaces_ = false;  // a file: written through the temporary file
    std::optional<FileIdentity> target_identity_;
    std::optional<FileIdentity> temp_identity_;
#ifdef _WIN32
    std::string target_path_;    // the resolved target, UTF-8
    std::string temp_path_;      // beside it
    void* temp_ = nullptr;       // the temporary file's HANDLE
    std::FILE* held_ = nullptr;  // a target that is no regular file
#else
    int folder_ = -1;          // the resolved target's folder, held so the rename stays in it
    std::string target_name_;  // the resolved target's name in folder_
    std::string temp_name_;    // the temporary file's name in folder_
    int temp_ = -1;
    int held_ = -1;  // the descriptor of a target written in place
#endif
};

// Creates or replaces the file at path (UTF-8) and writes the records: a
// CsvOutput opened and written at once.
std::optional<std::string> write_csv(const std::string& path,
                                     const std::vector<ResultRecord>& records, WriteMode mode);
// The same for a CSV's whole text made elsewhere (the CSV with verdicts).
std::optional<std::string> write_csv_text(const std::string& path, const std::string& text,
                                          WriteMode mode);

}  // namespace quellaro
