/*
 * Turns what a run's thread saw into a CaseResult. settle first bounds the failure message and
 * moves the held-back output in, then judges the outcome against the descriptor, and checks the
 * time last. The order matters: notes are appended to output already in place, and the time check
 * reads the status that the judgement left.
 */
#include "harness/settle.hpp"

#include "text/bounded.hpp"

#include <optional>
#include <utility>

namespace harness {

namespace {

struct TimeLimits {
    double warn;
    double critical;
};

// libtest's defaults: unit cases are expected to be ten times faster than the others.
std::optional<TimeLimits> time_limits(CaseKind kind) {
    // An unknown kind has no limits, so settle neither marks nor fails such a case for its time.
    switch (kind) {
    case CaseKind::unit:
        return TimeLimits{0.05, 0.1};
    case CaseKind::integration:
    case CaseKind::doc:
        return TimeLimits{0.5, 1.0};
    case CaseKind::unknown:
        break;
    }
    return std::nullopt;
}

} // namespace

void append_note(CaseResult &result, const std::string &note) {
    // Output "abc" gets its line break before the note, while empty output gets no blank line
    // first.
    if (!result.output.empty() && result.output.back() != '\n') {
        result.output += '\n';
    }
    result.output += note + "\n";
}

CaseResult settle(const CaseDescriptor &descriptor, RawOutcome raw, std::string held_back,
                  const Options &options) {
    if (raw.message.size() > message_head_size + message_tail_size) {
        text::BoundedText kept(message_head_size, message_tail_size);
        kept.append(raw.message);
        raw.message = kept.text();
    }
    CaseResult result;
    result.descriptor = &descriptor;
    result.seconds = raw.seconds;
    result.output = std::move(held_back);
    const auto set_failed = [&](std::string summary, std::string note) {
        result.status = Status::failed;
        result.failure = std::move(summary);
        if (!note.empty()) {
            append_note(result, note);
        }
    };

    switch (descriptor.expected) {
    case ExpectedOutcome::completes:
        // The empty note leaves the output as it was; only the summary carries the message.
        if (raw.failed) {
            set_failed(raw.message, {});
        }
        break;
    case ExpectedOutcome::fails:
    case ExpectedOutcome::fails_with_message:
        if (!raw.failed) {
            set_failed("the case did not fail as expected", "note: the case did not fail as expected");
        } else if (descriptor.expected == ExpectedOutcome::fails_with_message &&
                   raw.message.find(descriptor.expected_message) == std::string::npos) {
            set_failed("the failure message did not contain the expected text",
                       "note: the failure message did not contain the expected text\n"
                       "  failure message: " +
                           json_string(raw.message) +
                           "\n    expected text: " + json_string(descriptor.expected_message));
        }
        break;
    }

    if (const auto limits = time_limits(descriptor.kind); limits && options.report_time) {
        result.over_warning_time = raw.seconds >= limits->warn;
        // Only a case that still passes can fail here, so an earlier failure keeps its summary.
        // Reaching the limit exactly counts as overrunning, and ensure_time has no effect without
        // report_time.
        if (options.ensure_time && result.status == Status::passed && raw.seconds >= limits->critical) {
            // std::to_string writes six decimals, so five characters turn 0.1 into "0.100".
            std::string note = "note: the case overran its critical time limit of " +
                               std::to_string(limits->critical).substr(0, 5) + "s";
            set_failed("time limit exceeded", note);
        }
    }
    return result;
}

} // namespace harness
