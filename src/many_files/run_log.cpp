// SPDX-License-Identifier: MIT
#include "many_files/run_log.h"

#include "json/json_writer.h"
#include "many_files/paths.h"
#include "platform/folder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Builds the run's log as JSON lines and keeps its state in a Run_Log. open_run_log must come
// first, since it sets the run_id that input_line puts in its text; input_line only builds that
// text, and write_log_line appends it. The first failure turns logging off, so later writes do
// nothing, and close_run_log ends the log.
std::string make_run_id()
{
    auto now = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    // The clock alone could give two runs started in the same tick one name; the address of a
    // local adds bits that differ where the system randomises stacks.
    uint64_t x = now ^ uint64_t(reinterpret_cast<std::uintptr_t>(&now)) * 0x9E3779B97F4A7C15u;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 29;
    // Sixteen hex digits and the ending zero take 17 bytes.
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)(x));
    return text;
}

} // namespace

std::string utc_time(int64_t seconds)
{
    std::time_t time = std::time_t(seconds);
    char text[32] = "";
    if (const std::tm *utc = std::gmtime(&time))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

void open_run_log(Run_Log &log, const std::string &path, const std::vector<std::string> &arguments)
{
    // Its folder made as the outputs' are: a log kept beside them, such as
    // tiff/convert.jsonl with -o tiff, needs no folder made beforehand.
    std::string parent = parent_of(path);
    if (!parent.empty())
        make_folders(parent.c_str());
    // On failure logging stays false, so the run's line below is still built but not written.
    log.error = open_log_file(path.c_str(), log.file);
    log.logging = log.error == 0;
    log.run_id = make_run_id();
    Json_Object line;
    add_text(line, "run", log.run_id);
    add_text(line, "version", VELTRA_VERSION);
    add_text(line, "start", utc_time(std::time(nullptr)));
    add_texts(line, "arguments", arguments);
    write_log_line(log, end_line(line));
}

void write_log_line(Run_Log &log, const std::string &text)
{
    if (!log.logging)
        return;
    int error = append_to_log(log.file, text.data(), text.size());
    if (error != 0) {
        log.error = error;
        log.logging = false;
    }
}

void close_run_log(Run_Log &log)
{
    // Tests the descriptor, not logging: after a failed write logging is false while the file is
    // still open.
    if (log.file.fd < 0)
        return;
    int error = close_log_file(log.file);
    // An earlier error wins over one from closing.
    if (log.error == 0)
        log.error = error;
}

std::string input_line(const Run_Log &log, const Input_Report &report)
{
    Json_Object line;
    add_text(line, "run", log.run_id);
    add_text(line, "input", report.input);
    if (report.output.empty())
        add_null(line, "output");
    else
        add_text(line, "output", report.output);
    add_text(line, "status", report.status);
    if (report.converted) {
        add_number(line, "width", report.width);
        add_number(line, "height", report.height);
        add_number(line, "lowest", report.record.range.lowest);
        add_number(line, "highest", report.record.range.highest);
        add_number(line, "from", report.record.from);
        add_number(line, "to", report.record.to);
        add_number(line, "bits", report.bits);
    } else {
        // The same keys as above, as null, so a reader finds them in every input's line; only
        // "time" may be absent.
        for (const char *key : {"width", "height", "lowest", "highest", "from", "to", "bits"})
            add_null(line, key);
    }
    // A double holds whole numbers exactly up to 2^53 bytes.
    add_number(line, "bytes", double(report.bytes));
    add_number(line, "seconds", report.seconds);
    if (report.timed)
        add_number(line, "time", report.time);
    add_text(line, "message", report.message);
    if (report.reason != 0)
        add_text(line, "reason", std::strerror(report.reason));
    else
        add_null(line, "reason");
    if (report.converted)
        add_text(line, "comment", reinterpret_cast<const unsigned char *>(report.comment.data()), report.comment.size());
    else
        add_null(line, "comment");
    return end_line(line);
}

std::string message_text(const Message_Log &messages)
{
    std::string text(messages.text, messages.length);
    // Trailing newlines go first, or the text would end in "; ": "a\nb\n" becomes "a; b".
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;)
        text.replace(at, 1, "; ");
    return text;
}
