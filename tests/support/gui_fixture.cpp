#include "gui_fixture.hpp"

#include <chrono>
#include <thread>

namespace quellaro::testing {

void GuiTest::SetUp() {
    interp = std::make_unique<tk::Interp>();
    before_app();
    app = std::make_unique<MainWindow>(*interp, ".", drops);
    std::string recorder = interp->command(
        "status_trace", [this](tk::Args) { statuses.push_back(app->status_bar().status()); });
    interp->eval({"trace", "add", "variable", internals().status_var, "write", recorder});
    interp->eval({"wm", "deiconify", "."});
    run_until([] { return false; }, 50);
}

void GuiTest::TearDown() {
    // The worker refers to the app: never let it outlive it.
    if (app) wait_for_completion();
    app.reset();
    interp.reset();
}

bool GuiTest::run_until(const std::function<bool()>& pred, int timeout_ms) {
    return tk::pump_until(pred, timeout_ms);
}

void GuiTest::run_for(int ms) {
    tk::pump_until([] { return false; }, ms);
}

bool GuiTest::wait_for_completion(int timeout_ms) {
    return run_until([this] { return !app->batch().running(); }, timeout_ms);
}

bool GuiTest::run_batch(const std::vector<std::string>& files, int timeout_ms) {
    app->process_files(files);
    return wait_for_completion(timeout_ms);
}

std::vector<std::string> GuiTest::lines() const {
    std::vector<std::string> out;
    int last = std::stoi(interp->call({internals().result_text, "index", "end-1c"}));
    for (int i = 1; i <= last; ++i) out.push_back(app->table().line_text(i));
    return out;
}

std::vector<std::string> GuiTest::tags_at(const std::string& index) const {
    tk::Obj names = interp->eval({internals().result_text, "tag", "names", index});
    std::vector<std::string> tags = tk::list_elements(interp->raw(), names.get());
    // A value's tag holds its colour on every target: read as the colour it
    // shows on the chosen one.
    for (std::string& tag : tags)
        if (tag.starts_with("tone_")) tag = app->table().value_tag_at(index);
    return tags;
}

bool GuiTest::has_tag(const std::string& index, const std::string& tag) const {
    for (const auto& t : tags_at(index))
        if (t == tag) return true;
    return false;
}

bool GuiTest::enabled(const std::string& button) const {
    return interp->call({button, "cget", "-state"}) != "disabled";
}

void GuiTest::settle() {
    interp->eval({"update", "idletasks"});
    run_for(50);
    interp->eval({"update"});
}

int GuiTest::winfo(const std::string& what, const std::string& widget) const {
    return std::stoi(interp->call({"winfo", what, widget}));
}

int GuiTest::left(const std::string& widget) const {
    return winfo("rootx", widget) - winfo("rootx", ".");
}

int GuiTest::top(const std::string& widget) const {
    return winfo("rooty", widget) - winfo("rooty", ".");
}

int GuiTest::right(const std::string& widget) const {
    return left(widget) + winfo("width", widget);
}

int GuiTest::bottom(const std::string& widget) const {
    return top(widget) + winfo("height", widget);
}

std::vector<std::string> GuiTest::list(const tk::Obj& value) const {
    return tk::list_elements(interp->raw(), value.get());
}

int GuiTest::line_of(const std::string& path) const {
    const ResultRow* row = app->results().find(path);
    return row ? row->line : 0;
}

std::string GuiTest::stripe_of(const std::string& path) const {
    const ResultRow* row = app->results().find(path);
    return row ? std::string(stripe_tag(row->stripe)) : "";
}

void GuiTest::show_section(const std::vector<std::string>& files, bool with_header) {
    app->table().write_section(internals().results.add_batch(files), with_header);
}

namespace {

const ResultRow& row_or_unwritten(const MainWindow& app, const std::string& path) {
    static const ResultRow unwritten;
    const ResultRow* row = app.results().find(path);
    return row ? *row : unwritten;
}

}  // namespace

void GuiTest::write_values(const std::string& filepath, const std::string& lufs_str,
                           const std::string& lufs_tag, const std::string& tp_str,
                           const std::string& tp_tag, const std::string& lra_str,
                           const std::string& lra_tag) {
    Cells cells;
    cells.values = {lufs_str, lufs_tag, tp_str, tp_tag, lra_str, lra_tag};
    app->table().write_cells(row_or_unwritten(*app, filepath), cells);
}

void GuiTest::write_error(const std::string& filepath, const std::string& error_str,
                          const std::string& tag) {
    Cells cells;
    cells.error = error_str;
    // Every error cell is written with the error colour.
    EXPECT_EQ(tag, "error");
    app->table().write_cells(row_or_unwritten(*app, filepath), cells);
}

void GuiTest::post_values(const std::string& filepath, const std::string& lufs_str,
                          const std::string& lufs_tag, const std::string& tp_str,
                          const std::string& tp_tag, const std::string& lra_str,
                          const std::string& lra_tag) {
    interp->post([=, this] {
        write_values(filepath, lufs_str, lufs_tag, tp_str, tp_tag, lra_str, lra_tag);
    });
}

void GuiTest::post_error(const std::string& filepath, const std::string& error_str,
                         const std::string& tag) {
    interp->post([=, this] { write_error(filepath, error_str, tag); });
}

}  // namespace quellaro::testing
