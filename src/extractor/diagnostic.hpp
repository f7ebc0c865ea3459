#pragma once
// Diagnostic lines of report reading: one line on standard error, written in a single call. While a
// DiagnosticCapture is alive on a thread, that thread's lines are kept in it instead, so that the lines of
// reports read side by side can be written report by report. A document reader process hands its lines to
// the core instead (diagnostic_forward).
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace velnor::extractor {

namespace detail {
inline thread_local std::string* diagnostic_sink = nullptr;
// Where lines go in place of standard error when set (and no capture is alive): one call per line.
inline thread_local void (*diagnostic_forward)(std::string_view line) = nullptr;
}  // namespace detail

// Writes text (whole lines) to standard error in one call.
inline void write_diagnostic_lines(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

inline void write_diagnostic(std::string_view line) {
    std::string text(line);
    text += '\n';
    if (detail::diagnostic_sink != nullptr) {
        *detail::diagnostic_sink += text;
        return;
    }
    if (detail::diagnostic_forward != nullptr) {
        detail::diagnostic_forward(text);
        return;
    }
    write_diagnostic_lines(text);
}

class DiagnosticCapture {
public:
    DiagnosticCapture() : outer_(detail::diagnostic_sink) { detail::diagnostic_sink = &lines_; }
    ~DiagnosticCapture() { detail::diagnostic_sink = outer_; }
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    // The lines kept so far, each ending in a line feed; the capture starts over empty.
    std::string take() { return std::exchange(lines_, std::string()); }

private:
    std::string lines_;
    std::string* outer_;
};

}  // namespace velnor::extractor
