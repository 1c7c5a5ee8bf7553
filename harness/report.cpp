/*
 * Turns the progress and results of a test run into console text, JSON event lines or one JUnit
 * document. make_reporter() picks the reporter from the options; it expects run_started() first,
 * then the case events, then run_finished() with all results and totals. The text and JSON
 * reporters write while the run goes on, whereas the JUnit one writes only at the end. Output goes
 * through a Sink, which copies it to standard output and to the log if there is one, and remembers
 * a failed write until flush() reports it. Nothing here takes a lock, so calls on one reporter and
 * its sink must not overlap.
 */
#include "harness/report.hpp"

#include "text/escape.hpp"
#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace harness {

namespace {

// Adds an "s" for every count but 1, so 0 gives "0 tests" and 1 gives "1 test"; it suits only
// nouns with a regular plural.
std::string plural(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Rounds to a fixed number of decimals: fixed(1.5, 3) gives "1.500". snprintf never writes past
// the buffer, so a number longer than 63 characters would be cut rather than overflow.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// XML's escaping rule for text and attribute values alike: the five markup characters as entities, line
// breaks and tabs as character references (so attribute values keep them), and the control characters that
// XML 1.0 allows in no form as U+FFFD.
struct XmlRule {
    // The cast matters where char is signed: the bytes of multi-byte UTF-8 characters would then
    // be negative, compare below 0x20 and be replaced one by one.
    static bool escaped(char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' ||
               c == '\'';
    }
    // Gives the index of the first byte at or after `from` that needs escaping, or text.size()
    // when there is none. `from` must not exceed text.size().
    std::size_t find(std::string_view text, std::size_t from) const {
        return static_cast<std::size_t>(
            std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), escaped) -
            text.begin());
    }
    // Appends the replacement for the single byte at `at`; the 1 returned is the number of input
    // bytes it stands for, since every character escaped here is one byte long.
    std::size_t write(std::string &out, std::string_view text, std::size_t at) const {
        switch (text[at]) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
            out += "&#9;";
            break;
        // At a position that find() returned, only the remaining control characters get here. An
        // ordinary letter would be replaced too, so `at` must come from find().
        default:
            out += "\xEF\xBF\xBD";
        }
        return 1;
    }
};

// `raw` as a JSON string value; ill-formed UTF-8 is replaced so the document stays valid.
nlohmann::ordered_json json_text(std::string_view raw) {
    // nlohmann's dump() throws on ill-formed UTF-8 by default, so raw text has to pass through
    // here before it enters an event.
    return text::decode_lossy(raw);
}

// Seconds as a JSON number, to the microsecond.
nlohmann::ordered_json json_seconds(double seconds) {
    // For example 0.12345678 becomes 123456.78, rounds to 123457 and is returned as 0.123457,
    // which keeps long tails of digits out of the report.
    return std::round(seconds * 1e6) / 1e6;
}

// One event as one line, in libtest's spacing: { "key": value, ... }. nlohmann writes every key and value.
std::string event_line(const nlohmann::ordered_json &event) {
    std::string line = "{";
    for (const auto &[key, value] : event.items()) {
        // A size of 1 means that only the opening brace is there, so the first key gets a space
        // and later ones a comma. Keys type and event thus give { "type": "suite", "event":
        // "started" }.
        line += line.size() == 1 ? " " : ", ";
        // dump() without an indent writes nested values compactly and escapes line breaks inside
        // strings, which keeps each event on one line.
        line += nlohmann::json(key).dump() + ": " + value.dump();
    }
    return line + " }\n";
}

// The switch has no default label, so a compiler that checks enum switches can point out a status
// added later; the return after it covers a value outside the enumerators.
std::string_view status_word(Status status) {
    switch (status) {
    case Status::passed:
        return "ok";
    case Status::failed:
        return "FAILED";
    case Status::ignored:
        return "ignored";
    }
    return "?";
}

Sink::Tone status_tone(Status status) {
    switch (status) {
    case Status::passed:
        return Sink::Tone::good;
    case Status::failed:
        return Sink::Tone::bad;
    case Status::ignored:
        return Sink::Tone::warn;
    }
    return Sink::Tone::plain;
}

// The tail of the "test result" line, for example "3 passed; 1 failed; 0 ignored; 0 measured; 2
// filtered out; finished in 1.50s". The measured count is a constant, as no benchmark figures are
// kept in the totals used here.
std::string summary_counts(const Totals &totals) {
    return std::to_string(totals.passed) + " passed; " + std::to_string(totals.failed) + " failed; " +
           std::to_string(totals.ignored) + " ignored; 0 measured; " + std::to_string(totals.filtered_out) +
           " filtered out; finished in " + fixed(totals.seconds, 2) + "s\n";
}

std::string percent(double fraction) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3g%%", fraction * 100);
    return buffer;
}

// The line that bounds the failure rate of a repeated case.
std::string failure_rate_line(const FailureRate &rate) {
    // The bound is a fraction that percent() scales by 100. The 95% is literal text here and 0.95
    // in the JSON report, so both must change together with the confidence the bound is calculated
    // for.
    const std::string method(rate.bound.method);
    return "failure rate of " + std::string(rate.name) + ": " + std::to_string(rate.failed) + " of " +
           plural(rate.runs, "run") + " failed; at most " + percent(rate.bound.upper) +
           " at 95% confidence (" + method + ")\n";
}

// A run's properties as the console shows them after its result: " (name: value; name: value)".
std::string properties_text(const CaseResult &result) {
    std::string text;
    for (const auto &[name, value] : result.properties) {
        // The still empty text marks the first property, which opens the parenthesis; later ones
        // follow a semicolon. Without properties the result stays empty and the status line gets
        // no empty pair of parentheses.
        text += (text.empty() ? " (" : "; ") + name + ": " + text::decode_lossy(value);
    }
    return text.empty() ? text : text + ")";
}

// Properties as JUnit writes them: <properties> with one <property> each; empty when there are none.
std::string junit_properties(const Properties &properties) {
    if (properties.empty()) {
        return {};
    }
    std::string xml = "<properties>";
    for (const auto &[name, value] : properties) {
        xml += R"(<property name=")" + xml_escaped(name) + R"(" value=")" + xml_escaped(value) + "\"/>";
    }
    return xml + "</properties>";
}

// Properties as one JSON object, in the order they came.
nlohmann::ordered_json json_properties(const Properties &properties) {
    // Starting from an explicit object makes an empty list come out as {} instead of null.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto &[name, value] : properties) {
        // A name that occurs twice keeps its first position but ends up with the last value,
        // because the index operator finds the existing key.
        object[text::decode_lossy(name)] = json_text(value);
    }
    return object;
}

// Human-readable report: one line per case ("pretty") or one character per case ("terse").
class TextReporter final : public Reporter {
  public:
    // `quiet` forces the terse form even when the format is pretty. The reporter keeps a reference
    // to the sink, which must outlive it.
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

    // Only a serial run writes the heading in advance: with cases running side by side, another
    // case's result could land after it. The flush shows the name while the case is still running,
    // although the line has no line break yet.
    void case_started(const CaseDescriptor &descriptor, std::string_view name, bool serial) override {
        if (!terse_ && serial) {
            sink_.write(case_heading(descriptor, name));
            sink_.flush();
        }
    }

    // Completes the line that case_started() began, or writes the whole line when the case was not
    // serial. Both calls must get the same `serial` value for a case, or its heading is missing or
    // doubled.
    void case_finished(const CaseResult &result, bool serial) override {
        if (terse_) {
            const char mark = result.status == Status::passed   ? '.'
                              : result.status == Status::failed ? 'F'
                                                                : 'i';
            // The view covers the one local character, which has no terminating null; its length
            // of 1 is what bounds the write.
            sink_.write(std::string_view(&mark, 1), status_tone(result.status));
            ++done_;
            // Wrap long rows of marks with a progress count, as libtest users expect.
            if (done_ % 88 == 0) {
                // With 200 cases, the 88th mark is followed by " 88/200" and a line break, so the
                // next mark starts a new row.
                sink_.write(" " + std::to_string(done_) + "/" + std::to_string(total_) + "\n");
            }
            // A row of marks has no line break until it is full, so without this flush a
            // line-buffered terminal would show no progress.
            sink_.flush();
            return;
        }
        if (!serial) {
            sink_.write(case_heading(*result.descriptor, result.name));
        }
        sink_.write(status_word(result.status), status_tone(result.status));
        if (result.status == Status::ignored && result.descriptor->ignore_message) {
            sink_.write(", " + std::string(*result.descriptor->ignore_message));
        }
        // An ignored case gets no time. For the others the text is the same whether or not the
        // warning time was passed; only the tone differs.
        if (report_time_ && result.status != Status::ignored) {
            sink_.write(" <" + fixed(result.seconds, 3) + "s>",
                        result.over_warning_time ? Sink::Tone::warn : Sink::Tone::plain);
        }
        sink_.write(properties_text(result) + "\n");
        sink_.flush();
    }

    // Writes the closing part: sections, verdict, failure rates and summaries. It does not flush,
    // so the text may stay in the stdio buffers until the sink is flushed.
    void run_finished(std::span<const CaseResult> results, const Totals &totals) override {
        // Ends a row of marks that is only partly filled. After exactly 88 or 176 cases the
        // progress count has already ended the row, and with no cases there is no row.
        if (terse_ && done_ % 88 != 0) {
            sink_.write("\n");
        }
        if (show_output_) {
            write_section(results, Status::passed, "successes");
        }
        write_section(results, Status::failed, "failures");
        sink_.write("\ntest result: ");
        sink_.write(totals.failed == 0 ? "ok" : "FAILED",
                    totals.failed == 0 ? Sink::Tone::good : Sink::Tone::bad);
        sink_.write(". " + summary_counts(totals));
        for (const FailureRate &rate : totals.failure_rates) {
            sink_.write(failure_rate_line(rate));
        }
        for (const auto &summary : totals.summaries) {
            sink_.write(text::decode_lossy(summary.second) + "\n");
        }
        sink_.write("\n");
    }

  private:
    // Ends in a space and without a line break, as the status word follows on the same line: "test
    // name - compile ... ok" for a case that is only built.
    static std::string case_heading(const CaseDescriptor &descriptor, std::string_view name) {
        const bool build_only = descriptor.no_run || descriptor.compile_fail;
        return "test " + std::string(name) + (build_only ? " - compile" : "") + " ... ";
    }

    // Collects two texts in one pass, the output blocks and the list of names, and prints each
    // under the same title. The names come last so that they stay in view after long outputs.
    void write_section(std::span<const CaseResult> results, Status status, std::string_view title) {
        bool any = false;
        std::string outputs;
        std::string names;
        for (const CaseResult &result : results) {
            if (result.status != status) {
                continue;
            }
            any = true;
            // A failed case gets a block even without output, while a passed one without output
            // appears only in the list of names.
            if (!result.output.empty() || status == Status::failed) {
                outputs += "---- " + result.name + " stdout ----\n" + result.output;
                // Supplies a final line break only where the output lacks one, so exactly one is
                // added before the blank line that closes the block.
                if (!result.output.empty() && result.output.back() != '\n') {
                    outputs += '\n';
                }
                outputs += '\n';
            }
            names += "    " + result.name + "\n";
        }
        // Without a matching case not even the title is written, so a run with no failures shows
        // no failures section.
        if (!any) {
            return;
        }
        sink_.write("\n" + std::string(title) + ":\n\n" + outputs + "\n" + std::string(title) + ":\n" +
                    names);
    }

    Sink &sink_;
    bool terse_;
    bool show_output_;
    bool report_time_;
    // Set by run_started() and used only as the second number of the terse progress count.
    std::size_t total_ = 0;
    // Counts the marks written so far; it advances only in terse mode.
    std::size_t done_ = 0;
};

// One JSON object per line, in libtest's event shapes.
class JsonReporter final : public Reporter {
  public:
    JsonReporter(const Options &options, Sink &sink)
        : sink_(sink), show_output_(options.show_output), report_time_(options.report_time) {}

    void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
        nlohmann::ordered_json event = {{"type", "suite"}, {"event", "started"}, {"test_count", count}};
        if (shuffle_seed) {
            event["shuffle_seed"] = *shuffle_seed;
        }
        sink_.write(event_line(event));
    }

    // Every event is a complete line that names its case, so events of parallel cases may mix and
    // the serial flag is not needed.
    void case_started(const CaseDescriptor &, std::string_view name, bool) override {
        sink_.write(event_line({{"type", "test"}, {"event", "started"}, {"name", json_text(name)}}));
        sink_.flush();
    }

    void case_finished(const CaseResult &result, bool) override {
        // Indexed by the numeric value of the status, so the order must match the enumerators of
        // Status; a new enumerator needs a new entry here, or the lookup reads past the end.
        static constexpr std::string_view events[] = {"ok", "failed", "ignored"};
        nlohmann::ordered_json event = {{"type", "test"},
                                        {"name", json_text(result.name)},
                                        {"event", events[static_cast<int>(result.status)]}};
        if (report_time_ && result.status != Status::ignored) {
            event["exec_time"] = json_seconds(result.seconds);
        }
        if (result.status == Status::ignored && result.descriptor->ignore_message) {
            event["message"] = json_text(*result.descriptor->ignore_message);
        }
        // Cannot overwrite the ignore message set above, since a result has only one status.
        if (result.status == Status::failed && !result.failure.empty()) {
            event["message"] = json_text(result.failure);
        }
        // Failed cases carry their output regardless of the options, others only with show_output;
        // an empty output leaves the key out altogether.
        if ((result.status == Status::failed || show_output_) && !result.output.empty()) {
            event["stdout"] = json_text(result.output);
        }
        if (!result.properties.empty()) {
            event["properties"] = json_properties(result.properties);
        }
        sink_.write(event_line(event));
        sink_.flush();
    }

    void run_finished(std::span<const CaseResult>, const Totals &totals) override {
        nlohmann::ordered_json event = {{"type", "suite"},
                                        {"event", totals.failed == 0 ? "ok" : "failed"},
                                        {"passed", totals.passed},
                                        {"failed", totals.failed},
                                        {"ignored", totals.ignored},
                                        {"measured", 0},
                                        {"filtered_out", totals.filtered_out},
                                        {"exec_time", json_seconds(totals.seconds)}};
        if (!totals.failure_rates.empty()) {
            nlohmann::ordered_json rates = nlohmann::ordered_json::array();
            for (const FailureRate &rate : totals.failure_rates) {
                // Here the bound stays a fraction, such as 0.0295, where the console text shows
                // 2.95%.
                rates.push_back({{"name", json_text(rate.name)},
                                 {"runs", rate.runs},
                                 {"failed", rate.failed},
                                 {"bound", rate.bound.upper},
                                 {"confidence", 0.95},
                                 {"method", rate.bound.method}});
            }
            event["failure_rates"] = std::move(rates);
        }
        if (!totals.summaries.empty()) {
            event["summaries"] = json_properties(totals.summaries);
        }
        sink_.write(event_line(event));
    }

  private:
    Sink &sink_;
    bool show_output_;
    bool report_time_;
};

// One JUnit XML document, written when the run ends. Each <testcase> has its own classname and name pair;
// a failure carries its message and the held-back output in the <failure> element's text, since some
// dashboards read nothing else.
class JunitReporter final : public Reporter {
  public:
    // The suite name is copied, so the caller's view need not last until the document is written;
    // the sink is kept by reference and must.
    JunitReporter(const Options &options, Sink &sink, std::string_view suite_name)
        : sink_(sink), suite_name_(suite_name), show_output_(options.show_output) {}

    // The opening <testsuite> tag carries the failure count and the total time, which are known
    // only at the end. The earlier events are therefore ignored, and no document appears unless
    // run_finished() is called.
    void run_started(std::size_t, std::optional<std::uint64_t>) override {}
    void case_started(const CaseDescriptor &, std::string_view, bool) override {}
    void case_finished(const CaseResult &, bool) override {}

    void run_finished(std::span<const CaseResult> results, const Totals &totals) override {
        std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                          "\n<testsuites>";
        // Every unsuccessful case counts as a failure, so errors is always 0. The number of tests
        // includes ignored cases but not those filtered out, which appear nowhere in the document.
        // The suite's summaries become its properties, ahead of the first <testcase>.
        xml += R"(<testsuite name=")" + xml_escaped(suite_name_) + R"(" package=")" +
               xml_escaped(suite_name_) + R"(" id="0" errors="0" failures=")" +
               std::to_string(totals.failed) + R"(" tests=")" + std::to_string(results.size()) +
               R"(" skipped=")" + std::to_string(totals.ignored) + R"(" time=")" + fixed(totals.seconds, 3) +
               "\">" + junit_properties(totals.summaries);
        for (const CaseResult &result : results) {
            xml += testcase(result);
        }
        xml += "<system-out/><system-err/></testsuite></testsuites>\n";
        sink_.write(xml);
    }

  private:
    // Builds the child elements first, because an empty body decides the form: a passed case with
    // nothing to show becomes one self-closing tag.
    std::string testcase(const CaseResult &result) const {
        std::string xml = R"(<testcase classname=")" + xml_escaped(suite_name_) + R"(" name=")" +
                          xml_escaped(result.name) + R"(" time=")" + fixed(result.seconds, 3) + "\"";
        std::string body;
        if (result.status == Status::ignored) {
            body += "<skipped/>";
        } else if (result.status == Status::failed) {
            // The failure message opens the element's text and a blank line parts it from the
            // output; without output the message stands alone.
            const std::string text =
                result.output.empty() ? result.failure : result.failure + "\n\n" + result.output;
            body += R"(<failure type="assert" message=")" + xml_escaped(result.failure) + "\">" +
                   xml_escaped(text) + "</failure>";
        }
        // The common JUnit schema allows no <properties> in a <testcase>: the run's properties open its
        // <system-out>, one "name: value" line each.
        std::string system_out;
        for (const auto &[name, value] : result.properties) {
            system_out += name + ": " + value + "\n";
        }
        if ((result.status == Status::failed || show_output_) && !result.output.empty()) {
            // If properties were written, their last line already ends in a line break, so one
            // more leaves a blank line before the output.
            system_out += (system_out.empty() ? "" : "\n") + result.output;
        }
        if (!system_out.empty()) {
            // Escaping happens once, on the assembled text. Escaping the pieces before this would
            // turn an "&amp;" into "&amp;amp;".
            body += "<system-out>" + xml_escaped(system_out) + "</system-out>";
        }
        return body.empty() ? xml + "/>" : xml + ">" + body + "</testcase>";
    }

    Sink &sink_;
    std::string suite_name_;
    bool show_output_;
};

} // namespace

// A short write sets failed_, and none of the sink's functions here clears it, so an early failure
// is still reported by a flush() much later.
void Sink::put(std::FILE *file, std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        failed_ = true;
    }
}

// Colour codes go to standard output only; the log gets the bare text whatever the tone. The reset
// code after the text keeps the colour from running into what is written next.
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

// ferror() is checked as well because a write may have failed earlier and left nothing to flush.
// The result covers all writes so far, not just the last, so the reporters can ignore it after
// each case and a final call still tells.
bool Sink::flush() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        failed_ = true;
    }
    if (log_ != nullptr && (std::fflush(log_) != 0 || std::ferror(log_) != 0)) {
        failed_ = true;
    }
    return !failed_;
}

// The pretty and terse formats share TextReporter, which tells them apart itself. Only the JUnit
// reporter uses the suite name.
std::unique_ptr<Reporter> make_reporter(const Options &options, Sink &sink, std::string_view suite_name) {
    switch (options.format) {
    case Format::json:
        return std::make_unique<JsonReporter>(options, sink);
    case Format::junit:
        return std::make_unique<JunitReporter>(options, sink, suite_name);
    case Format::pretty:
    case Format::terse:
        break;
    }
    return std::make_unique<TextReporter>(options, sink);
}

// Lists the cases without running them, in the order given. JSON gets a discovery event, one event
// per case and a closing count; every other format, JUnit included, gets plain text lines.
void write_listing(std::span<const CaseDescriptor *const> cases, const Options &options, Sink &sink) {
    if (options.format == Format::json) {
        sink.write(event_line({{"type", "suite"}, {"event", "discovery"}}));
        std::size_t ignored = 0;
        for (const CaseDescriptor *descriptor : cases) {
            ignored += descriptor->ignore ? 1 : 0;
            sink.write(event_line({{"type", "test"},
                                   {"event", "discovered"},
                                   {"name", json_text(descriptor->name)},
                                   {"ignore", descriptor->ignore},
                                   {"ignore_message", json_text(descriptor->ignore_message.value_or(""))},
                                   {"source_path", json_text(descriptor->source_path)},
                                   {"start_line", descriptor->start_line},
                                   {"start_col", descriptor->start_col},
                                   {"end_line", descriptor->end_line},
                                   {"end_col", descriptor->end_col}}));
        }
        sink.write(event_line({{"type", "suite"},
                               {"event", "completed"},
                               {"tests", cases.size()},
                               {"benchmarks", 0},
                               {"total", cases.size()},
                               {"ignored", ignored}}));
        return;
    }
    for (const CaseDescriptor *descriptor : cases) {
        sink.write(std::string(descriptor->name) + ": test\n");
    }
    // The quiet and terse forms leave out the closing count, so each line of the listing is then
    // one case.
    if (!options.quiet && options.format != Format::terse) {
        sink.write("\n" + plural(cases.size(), "test") + ", 0 benchmarks\n");
    }
}

// The result includes the surrounding quotes, so it can be placed in a JSON document as it stands:
// a"b becomes "a\"b".
std::string json_string(std::string_view raw) {
    return json_text(raw).dump();
}

// Ill-formed bytes are replaced first, so the rule works on valid UTF-8 and can pass every byte
// from 0x80 up unchanged. Call it once per text, as a second pass would escape the ampersands of
// the first.
std::string xml_escaped(std::string_view raw) {
    std::string out;
    text::append_escaped(out, text::decode_lossy(raw), XmlRule{});
    return out;
}

} // namespace harness
