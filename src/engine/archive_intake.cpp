#include "engine/archive_intake.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "engine/batch_rules.hpp"
#include "engine/text_rules.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace fs = std::filesystem;

namespace quellaro {

std::optional<std::string> read_name_list(const std::string& path, bool null_separated,
                                          const std::function<void(std::string&&)>& each) {
    std::FILE* in = nullptr;
    const bool standard_input = path == "-";
    if (standard_input) {
        in = stdin;
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
#ifdef _WIN32
        in = _wfopen(path_from_utf8(path).c_str(), L"rb");
#else
        in = std::fopen(path.c_str(), "rb");
#endif
    }
    if (!in) return std::string(std::strerror(errno));
    const char end = null_separated ? '\0' : '\n';
    std::string name;
    const auto give = [&] {
        if (!null_separated && !name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) each(std::move(name));
        name.clear();
    };
    char buffer[65536];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, in);
        for (size_t i = 0; i < got;) {
            const void* hit = std::memchr(buffer + i, end, got - i);
            const size_t stop =
                hit ? static_cast<size_t>(static_cast<const char*>(hit) - buffer) : got;
            name.append(buffer + i, stop - i);
            i = stop;
            if (hit) {
                give();
                ++i;
            }
        }
        if (got < sizeof buffer) break;
    }
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    if (!standard_input) std::fclose(in);
    if (failed) return std::string(std::strerror(error));
    give();
    return std::nullopt;
}

unsigned share_of(std::string_view path, unsigned count) {
    // FNV-1a, 64 bits: defined by its bytes, the same on every machine.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : path) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return count == 0 ? 1 : static_cast<unsigned>(hash % count) + 1;
}

std::string name_order_key(std::string_view path) {
    return uni::encode_utf8(uni::decode_utf8(uni::to_lower(base_name(path))));
}

namespace {

// What a listed name names. A name that is not UTF-8 cannot be put into a
// Windows name (UTF-16) at all, so there it names nothing, and goes on to be
// found missing like any other such name rather than ending the run.
fs::file_status status_of(const std::string& path) {
    std::error_code ec;
    try {
        return fs::status(path_from_utf8(path), ec);
    } catch (const std::exception&) {
        return fs::file_status(fs::file_type::not_found);
    }
}

}  // namespace

void ArchiveIntake::add(std::string path) {
    const fs::file_status status = status_of(path);
    if (fs::is_directory(status)) {
        add_folder(path);
    } else if (fs::exists(status) && !fs::is_regular_file(status)) {
        ++plan_.unsupported;
        add_unsupported_named(std::move(path));
    } else {
        add_file(std::move(path), true);
    }
}

void ArchiveIntake::add_file(std::string path, bool named) {
    if (shard_ && share_of(path, shard_->count) != shard_->index) {
        ++plan_.other_shares;
        return;
    }
    if (!is_supported(path)) {
        ++plan_.unsupported;
        if (named) add_unsupported_named(std::move(path));
        return;
    }
    paths_.push_back(std::move(path));
}

void ArchiveIntake::add_unsupported_named(std::string path) {
    // A list of a million names that are no media costs no million copies.
    if (plan_.unsupported_named_count++ < UNSUPPORTED_NAMED_KEPT)
        plan_.unsupported_named.push_back(std::move(path));
}

void ArchiveIntake::add_folder(const std::string& top) {
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::directory_iterator it(path_from_utf8(folder), ec);
        if (ec) {
            plan_.unreadable_folders.push_back(folder);
            continue;
        }
        // Subfolders in the order listed; the batch's order comes later.
        std::vector<std::string> below;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::string path = join_path(folder, utf8_from_path(it->path().filename()));
            std::error_code kind_ec;
            const fs::file_status status = it->status(kind_ec);
            if (fs::is_regular_file(status)) {
                add_file(std::move(path), false);
            } else if (fs::is_directory(status)) {
                if (recursive_ && !it->is_symlink(kind_ec)) below.push_back(std::move(path));
            } else {
                ++plan_.unsupported;
            }
        }
        if (ec) plan_.unreadable_folders.push_back(folder);
        for (auto b = below.rbegin(); b != below.rend(); ++b) folders.push_back(std::move(*b));
    }
}

ResultRecord folder_failure_record(const std::string& folder) {
    std::string_view name = folder;
    // "music/locked/" is named "locked", as its files would be.
    while (name.size() > 1 && PATH_SEPARATORS.find(name.back()) != std::string_view::npos)
        name.remove_suffix(1);
    return ResultRecord(base_name(name), folder, std::nullopt, std::nullopt, std::nullopt,
                        std::string(TEXT_CANNOT_READ_FOLDER));
}

void insert_in_name_order(std::vector<ResultRecord>& records, ResultRecord record) {
    const std::string key = name_order_key(record.filepath);
    const auto at = std::upper_bound(
        records.begin(), records.end(), key,
        [](const std::string& k, const ResultRecord& r) { return k < name_order_key(r.filepath); });
    records.insert(at, std::move(record));
}

ArchivePlan ArchiveIntake::finish() {
    // Places, not paths, are sorted: four bytes each, and no path moves
    // until it goes into the queue.
    const size_t n = paths_.size();
    if (n > UINT32_MAX) throw std::length_error("more than 4,294,967,295 files in one batch");
    std::vector<std::uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    // Each path once, the first of its repeats keeping its place.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = paths_[a].compare(paths_[b]);
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<bool> repeat(n, false);
    for (size_t i = 1; i < n; ++i)
        if (paths_[order[i]] == paths_[order[i - 1]]) repeat[order[i]] = true;
    // The sort key goes behind the path in the path's own string, for the
    // sort only.
    std::vector<std::uint32_t> length(n);
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (repeat[i]) {
            std::string().swap(paths_[i]);
            continue;
        }
        length[i] = static_cast<std::uint32_t>(paths_[i].size());
        paths_[i] += name_order_key(paths_[i]);
        order[kept++] = static_cast<std::uint32_t>(i);
    }
    order.resize(kept);
    const auto key = [&](std::uint32_t i) { return std::string_view(paths_[i]).substr(length[i]); };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = key(a).compare(key(b));
        return c != 0 ? c < 0 : a < b;
    });
    ArchivePlan plan = std::move(plan_);
    plan.queue.reserve(kept);
    for (std::uint32_t i : order) {
        paths_[i].resize(length[i]);
        plan.queue.push_back(std::move(paths_[i]));
    }
    std::vector<std::string>().swap(paths_);
    plan_ = {};
    return plan;
}

}  // namespace quellaro
