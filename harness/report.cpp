#include "harness/report.hpp"

#include "text/utf8.hpp"

#include <cinttypes>
#include <cstdio>

namespace harness {

namespace {

std::string plural(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string xml_escaped(std::string_view raw) {
    const std::string text = text::decode_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default:
            // XML 1.0 allows no other control character, not even as a reference.
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\xEF\xBF\xBD";
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string_view status_word(Status status) {
    switch (status) {
    case Status::passed: return "ok";
    case Status::failed: return "FAILED";
    case Status::ignored: return "ignored";
    }
    return "?";
}

Sink::Tone status_tone(Status status) {
    switch (status) {
    case Status::passed: return Sink::Tone::good;
    case Status::failed: return Sink::Tone::bad;
    case Status::ignored: return Sink::Tone::warn;
    }
    return Sink::Tone::plain;
}

std::string summary_counts(const Totals &totals) {
    return std::to_string(totals.passed) + " passed; " + std::to_string(totals.failed) + " failed; " +
           std::to_string(totals.ignored) + " ignored; 0 measured; " + std::to_string(totals.filtered_out) +
           " filtered out; finished in " + fixed(totals.seconds, 2) + "s\n";
}

// Human-readable report: one line per case ("pretty") or one character per case ("terse").
class TextReporter final : public Reporter {
  public:
    TextReporter(const Options &options, Sink &sink)
        : sink_(sink), terse_(options.quiet || options.format == Format::terse),
          show_output_(options.show_output), report_time_(options.report_time) {}

    void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
        total_ = count;
        sink_.write("\nrunning " + plural(count, "test") + "\n");
        if (shuffle_seed) {
            sink_.write("shuffle seed: " + std::to_string(*shuffle_seed) + "\n");
        }
    }

    void case_started(const CaseDescriptor &descriptor, bool serial) override {
        if (!terse_ && serial) {
            sink_.write(case_heading(descriptor));
            sink_.flush();
        }
    }

    void case_finished(const CaseResult &result, bool serial) override {
        if (terse_) {
            const char mark = result.status == Status::passed ? '.' : result.status == Status::failed ? 'F' : 'i';
            sink_.write(std::string_view(&mark, 1), status_tone(result.status));
            ++done_;
            // Wrap long rows of marks with a progress count, as libtest users expect.
            if (done_ % 88 == 0) {
                sink_.write(" " + std::to_string(done_) + "/" + std::to_string(total_) + "\n");
            }
            sink_.flush();
            return;
        }
        if (!serial) {
            sink_.write(case_heading(*result.descriptor));
        }
        sink_.write(status_word(result.status), status_tone(result.status));
        if (result.status == Status::ignored && result.descriptor->ignore_message) {
            sink_.write(", " + std::string(*result.descriptor->ignore_message));
        }
        if (report_time_ && result.status != Status::ignored) {
            sink_.write(" <" + fixed(result.seconds, 3) + "s>", result.over_warning_time ? Sink::Tone::warn
                                                                                        : Sink::Tone::plain);
        }
        sink_.write("\n");
        sink_.flush();
    }

    void run_finished(std::span<const CaseResult> results, const Totals &totals) override {
        if (terse_ && done_ % 88 != 0) {
            sink_.write("\n");
        }
        if (show_output_) {
            write_section(results, Status::passed, "successes");
        }
        write_section(results, Status::failed, "failures");
        sink_.write("\ntest result: ");
        sink_.write(totals.failed == 0 ? "ok" : "FAILED", totals.failed == 0 ? Sink::Tone::good : Sink::Tone::bad);
        sink_.write(". " + summary_counts(totals) + "\n");
    }

  private:
    static std::string case_heading(const CaseDescriptor &descriptor) {
        const bool build_only = descriptor.no_run || descriptor.compile_fail;
        return "test " + std::string(descriptor.name) + (build_only ? " - compile" : "") + " ... ";
    }

    void write_section(std::span<const CaseResult> results, Status status, std::string_view title) {
        bool any = false;
        std::string outputs;
        std::string names;
        for (const CaseResult &result : results) {
            if (result.status != status) {
                continue;
            }
            any = true;
            if (!result.output.empty() || status == Status::failed) {
                outputs += "---- " + std::string(result.descriptor->name) + " stdout ----\n" + result.output;
                if (!result.output.empty() && result.output.back() != '\n') {
                    outputs += '\n';
                }
                outputs += '\n';
            }
            names += "    " + std::string(result.descriptor->name) + "\n";
        }
        if (!any) {
            return;
        }
        sink_.write("\n" + std::string(title) + ":\n\n" + outputs + "\n" + std::string(title) + ":\n" + names);
    }

    Sink &sink_;
    bool terse_;
    bool show_output_;
    bool report_time_;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
};

// One JSON object per line, in libtest's event shapes.
class JsonReporter final : public Reporter {
  public:
    JsonReporter(const Options &options, Sink &sink)
        : sink_(sink), show_output_(options.show_output), report_time_(options.report_time) {}

    void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
        std::string line = R"({ "type": "suite", "event": "started", "test_count": )" + std::to_string(count);
        if (shuffle_seed) {
            line += R"(, "shuffle_seed": )" + std::to_string(*shuffle_seed);
        }
        sink_.write(line + " }\n");
    }

    void case_started(const CaseDescriptor &descriptor, bool) override {
        sink_.write(R"({ "type": "test", "event": "started", "name": )" + json_string(descriptor.name) + " }\n");
        sink_.flush();
    }

    void case_finished(const CaseResult &result, bool) override {
        static constexpr std::string_view events[] = {"ok", "failed", "ignored"};
        std::string line = R"({ "type": "test", "name": )" + json_string(result.descriptor->name) +
                           R"(, "event": ")" + std::string(events[static_cast<int>(result.status)]) + "\"";
        if (report_time_ && result.status != Status::ignored) {
            line += R"(, "exec_time": )" + fixed(result.seconds, 6);
        }
        if (result.status == Status::ignored && result.descriptor->ignore_message) {
            line += R"(, "message": )" + json_string(*result.descriptor->ignore_message);
        }
        if (result.status == Status::failed && !result.failure.empty()) {
            line += R"(, "message": )" + json_string(result.failure);
        }
        if ((result.status == Status::failed || show_output_) && !result.output.empty()) {
            line += R"(, "stdout": )" + json_string(result.output);
        }
        sink_.write(line + " }\n");
        sink_.flush();
    }

    void run_finished(std::span<const CaseResult>, const Totals &totals) override {
        sink_.write(R"({ "type": "suite", "event": ")" + std::string(totals.failed == 0 ? "ok" : "failed") +
                    R"(", "passed": )" + std::to_string(totals.passed) + R"(, "failed": )" +
                    std::to_string(totals.failed) + R"(, "ignored": )" + std::to_string(totals.ignored) +
                    R"(, "measured": 0, "filtered_out": )" + std::to_string(totals.filtered_out) +
                    R"(, "exec_time": )" + fixed(totals.seconds, 6) + " }\n");
    }

  private:
    Sink &sink_;
    bool show_output_;
    bool report_time_;
};

// One JUnit XML document, written when the run ends.
class JunitReporter final : public Reporter {
  public:
    JunitReporter(Sink &sink, std::string_view suite_name) : sink_(sink), suite_name_(suite_name) {}

    void run_started(std::size_t, std::optional<std::uint64_t>) override {}
    void case_started(const CaseDescriptor &, bool) override {}
    void case_finished(const CaseResult &, bool) override {}

    void run_finished(std::span<const CaseResult> results, const Totals &totals) override {
        std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n<testsuites>";
        xml += R"(<testsuite name="test" package="test" id="0" errors="0" failures=")" +
               std::to_string(totals.failed) + R"(" tests=")" + std::to_string(results.size()) +
               R"(" skipped=")" + std::to_string(totals.ignored) + R"(" time=")" + fixed(totals.seconds, 3) +
               "\">";
        const std::string class_name = xml_escaped(suite_name_);
        for (const CaseResult &result : results) {
            xml += R"(<testcase classname=")" + class_name + R"(" name=")" +
                   xml_escaped(result.descriptor->name) + R"(" time=")" + fixed(result.seconds, 3) + "\"";
            if (result.status == Status::passed) {
                xml += "/>";
                continue;
            }
            xml += ">";
            if (result.status == Status::ignored) {
                xml += "<skipped/>";
            } else {
                xml += R"(<failure type="assert" message=")" + xml_escaped(result.failure) + "\"/>";
                xml += "<system-out>" + xml_escaped(result.output) + "</system-out>";
            }
            xml += "</testcase>";
        }
        xml += "<system-out/><system-err/></testsuite></testsuites>\n";
        sink_.write(xml);
    }

  private:
    Sink &sink_;
    std::string suite_name_;
};

} // namespace

void Sink::put(std::FILE *file, std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        failed_ = true;
    }
}

void Sink::write(std::string_view text, Tone tone) {
    if (color_ && tone != Tone::plain) {
        const char *start = tone == Tone::good ? "\x1b[32m" : tone == Tone::bad ? "\x1b[31m" : "\x1b[33m";
        put(stdout, start);
        put(stdout, text);
        put(stdout, "\x1b[0m");
    } else {
        put(stdout, text);
    }
    if (log_ != nullptr) {
        put(log_, text);
    }
}

bool Sink::flush() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        failed_ = true;
    }
    if (log_ != nullptr && (std::fflush(log_) != 0 || std::ferror(log_) != 0)) {
        failed_ = true;
    }
    return !failed_;
}

std::unique_ptr<Reporter> make_reporter(const Options &options, Sink &sink, std::string_view suite_name) {
    switch (options.format) {
    case Format::json: return std::make_unique<JsonReporter>(options, sink);
    case Format::junit: return std::make_unique<JunitReporter>(sink, suite_name);
    case Format::pretty:
    case Format::terse: break;
    }
    return std::make_unique<TextReporter>(options, sink);
}

void write_listing(std::span<const CaseDescriptor *const> cases, const Options &options, Sink &sink) {
    if (options.format == Format::json) {
        sink.write(R"({ "type": "suite", "event": "discovery" })" "\n");
        std::size_t ignored = 0;
        for (const CaseDescriptor *descriptor : cases) {
            ignored += descriptor->ignore ? 1 : 0;
            sink.write(R"({ "type": "test", "event": "discovered", "name": )" + json_string(descriptor->name) +
                       R"(, "ignore": )" + (descriptor->ignore ? "true" : "false") + R"(, "ignore_message": )" +
                       json_string(descriptor->ignore_message.value_or("")) + R"(, "source_path": )" +
                       json_string(descriptor->source_path) + R"(, "start_line": )" +
                       std::to_string(descriptor->start_line) + R"(, "start_col": )" +
                       std::to_string(descriptor->start_col) + R"(, "end_line": )" +
                       std::to_string(descriptor->end_line) + R"(, "end_col": )" +
                       std::to_string(descriptor->end_col) + " }\n");
        }
        sink.write(R"({ "type": "suite", "event": "completed", "tests": )" + std::to_string(cases.size()) +
                   R"(, "benchmarks": 0, "total": )" + std::to_string(cases.size()) + R"(, "ignored": )" +
                   std::to_string(ignored) + " }\n");
        return;
    }
    for (const CaseDescriptor *descriptor : cases) {
        sink.write(std::string(descriptor->name) + ": test\n");
    }
    if (!options.quiet && options.format != Format::terse) {
        sink.write("\n" + plural(cases.size(), "test") + ", 0 benchmarks\n");
    }
}

std::string json_string(std::string_view raw) {
    const std::string text = text::decode_lossy(raw);
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

} // namespace harness
