/*
 * Turns the command line into Options and produces the usage text, both driven by one table of
 * option entries. parse_options walks the arguments once: each is split into a name and an
 * attached value, looked up in the table, checked against what its entry takes, and handed to the
 * entry's function, which writes to Options. Rules that involve several options wait until the
 * walk is over, so the order of options on the command line doesn't matter to them. Bad input
 * leaves as a UsageError whose message names the option or argument at fault. usage_text reads the
 * same table.
 */
#include "harness/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>

namespace harness {

namespace {

// What an option takes after its name.
enum class Takes {
    nothing,
    text,     // any text, empty included
    path,     // a non-empty file path
    positive, // a whole number greater than 0
    number,   // a whole number from 0 to 2^64 - 1
    seconds,  // a number of seconds greater than 0, decimals allowed
    choice,   // one of the option's choices
};

// The longest time limit taken: a year, far inside what the clocks can add without overflow.
constexpr double longest_time_limit = 365.0 * 24 * 3600;

// One value of a choice option; an experimental one is refused without -Z unstable-options.
struct Choice {
    std::string_view word;
    bool experimental = false;
};

// A value checked against its option's table entry.
struct Value {
    // A view into the caller's argument, not a copy: an entry that keeps the text has to copy it,
    // as --logfile does.
    std::string_view text;
    // Filled for Takes::positive and Takes::number only; the fields below likewise belong to one
    // kind each and stay 0 for the others.
    std::uint64_t number = 0;
    double seconds = 0;
    std::size_t choice = 0; // index into the option's choices
};

// One option: how it is spelled, what it takes, how it combines with others, how the usage text shows it,
// and what it does to Options. Adding an option is one entry here.
struct OptionEntry {
    std::string_view name;       // as written, with its dashes
    std::string_view short_name; // a one-letter spelling such as "-q", or empty
    Takes takes = Takes::nothing;
    std::string_view value_name = {}; // the value's placeholder in the usage text
    std::span<const Choice> choices = {};
    // A repeatable option is never recorded as seen, so `excludes` has no effect on it, whichever
    // of the two entries names the other.
    bool repeatable = false;
    bool experimental = false;      // refused without -Z unstable-options
    // Naming the other option on one side is enough: the check looks for both among the options
    // seen, in whatever order they came.
    std::string_view excludes = {}; // an option that may not be given with this one
    std::string_view help = {};     // the usage text's description; '\n' starts a continuation line
    // Called without a null check for every option given, so each entry must set it. It gets a
    // value that check_value has already accepted and has no way to report an error of its own but
    // to throw.
    void (*apply)(Options &, const Value &) = nullptr;
};

// The words and the enumerators below are matched by position: "json" is found at index 2 and
// --format then stores formats[2]. A new format must go in at the same place in both arrays.
constexpr Choice format_choices[] = {{"pretty"}, {"terse"}, {"json", true}, {"junit", true}};
constexpr Format formats[] = {Format::pretty, Format::terse, Format::json, Format::junit};
// Paired by index with `colors`, in the same way as the formats.
constexpr Choice color_choices[] = {{"auto"}, {"always"}, {"never"}};
constexpr ColorChoice colors[] = {ColorChoice::automatic, ColorChoice::always, ColorChoice::never};
// With a single valid word, -Z needs no look at the index: passing check_value already means that
// it was this one.
constexpr Choice unstable_choices[] = {{"unstable-options"}};

// GCC before 14 warns about every member that a designated initializer leaves to its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr OptionEntry option_table[] = {
    {.name = "--exact",
     .help = "Filters and skip texts must equal the whole case name",
     .apply = [](Options &o, const Value &) { o.exact = true; }},
    {.name = "--skip",
     .takes = Takes::text,
     .value_name = "TEXT",
     .repeatable = true,
     .help = "Leave out cases whose names contain TEXT (may be repeated)",
     .apply = [](Options &o, const Value &v) { o.skip.emplace_back(v.text); }},
    {.name = "--list",
     .help = "List the cases and run nothing",
     .apply = [](Options &o, const Value &) { o.list = true; }},
    {.name = "--ignored",
     .excludes = "--include-ignored",
     .help = "Run only the ignored cases",
     .apply = [](Options &o, const Value &) { o.ignored = IgnoredMode::only; }},
    {.name = "--include-ignored",
     .help = "Run the ignored cases too",
     .apply = [](Options &o, const Value &) { o.ignored = IgnoredMode::include; }},
    {.name = "--test-threads",
     .takes = Takes::positive,
     .value_name = "N",
     .help = "Run up to N cases at once (N > 0); with capture on, cases\nrun one at a time whatever N is",
     .apply = [](Options &o, const Value &v) { o.test_threads = static_cast<std::size_t>(v.number); }},
    {.name = "--repeat",
     .takes = Takes::positive,
     .value_name = "N",
     .help = "Run each selected case N times in a row, one at a time, count\nthe failed runs and bound the "
             "failure rate at 95% confidence",
     .apply = [](Options &o, const Value &v) { o.repeat = static_cast<std::size_t>(v.number); }},
    {.name = "--nocapture",
     .help = "Let the cases' output reach the console at once",
     .apply = [](Options &o, const Value &) { o.nocapture = true; }},
    {.name = "--show-output",
     .help = "Also show the output held back from passing cases",
     .apply = [](Options &o, const Value &) { o.show_output = true; }},
    {.name = "--quiet",
     .short_name = "-q",
     .help = "One character per case, same as --format terse",
     .apply = [](Options &o, const Value &) { o.quiet = true; }},
    {.name = "--format",
     .takes = Takes::choice,
     .value_name = "pretty|terse|json|junit",
     .choices = format_choices,
     .help = "Report format (json and junit need -Z unstable-options)",
     .apply = [](Options &o, const Value &v) { o.format = formats[v.choice]; }},
    {.name = "--color",
     .takes = Takes::choice,
     .value_name = "auto|always|never",
     .choices = color_choices,
     .help = "Colour the results: auto when standard output is a terminal",
     .apply = [](Options &o, const Value &v) { o.color = colors[v.choice]; }},
    {.name = "--bench",
     .help = "Run benchmarks instead of cases",
     .apply = [](Options &o, const Value &) { o.bench = true; }},
    {.name = "--logfile",
     .takes = Takes::path,
     .value_name = "PATH",
     .help = "Also write the report to PATH",
     .apply = [](Options &o, const Value &v) { o.logfile = std::string(v.text); }},
    {.name = "--help",
     .short_name = "-h",
     .help = "Print this text",
     .apply = [](Options &o, const Value &) { o.help = true; }},
    {.name = "-Z",
     .takes = Takes::choice,
     .value_name = "unstable-options",
     .choices = unstable_choices,
     .repeatable = true,
     .help = "Unlock the experimental options below",
     .apply = [](Options &o, const Value &) { o.unstable = true; }},
    {.name = "--shuffle",
     .experimental = true,
     .help = "Run the cases in a random order",
     .apply = [](Options &o, const Value &) { o.shuffle = true; }},
    {.name = "--shuffle-seed",
     .takes = Takes::number,
     .value_name = "SEED",
     .experimental = true,
     .help = "Run the cases in the order drawn from SEED",
     .apply =
         [](Options &o, const Value &v) {
             // A seed implies shuffling, so --shuffle need not be given beside it.
             o.shuffle = true;
             o.shuffle_seed = v.number;
         }},
    {.name = "--report-time",
     .experimental = true,
     .help = "Show how long each case took",
     .apply = [](Options &o, const Value &) { o.report_time = true; }},
    {.name = "--ensure-time",
     .experimental = true,
     .help = "Fail a case that overruns its critical time limit\n(unit 0.1s, integration and doc 1s; warning "
             "at half)",
     .apply =
         [](Options &o, const Value &) {
             // Turns the time report on as well, so --ensure-time works without --report-time.
             o.report_time = true;
             o.ensure_time = true;
         }},
    {.name = "--fail-fast",
     .experimental = true,
     .help = "Start no further case after the first failure",
     .apply = [](Options &o, const Value &) { o.fail_fast = true; }},
    {.name = "--force-run-in-process",
     .experimental = true,
     .help = "Run cases inside the harness's process (always so here)",
     .apply = [](Options &o, const Value &) { o.force_run_in_process = true; }},
    {.name = "--exclude-should-fail",
     .experimental = true,
     .help = "Leave out cases that are expected to fail",
     .apply = [](Options &o, const Value &) { o.exclude_should_fail = true; }},
    {.name = "--timeout",
     .takes = Takes::seconds,
     .value_name = "SECS",
     .experimental = true,
     .help = "Fail a run of a case that lasts longer than SECS seconds and end\nthe program: its child "
             "processes are ended, its temporary\nfolders removed, the report written; status 101",
     .apply = [](Options &o, const Value &v) { o.timeout_seconds = v.seconds; }},
    {.name = "--explore-schedules",
     .experimental = true,
     .excludes = "--schedule-seed",
     .help = "Move the moments of each case's races from run to run, toward\nwhere their outcome flips; each "
             "run reports its schedule's seed",
     .apply = [](Options &o, const Value &) { o.explore_schedules = true; }},
    {.name = "--schedule-seed",
     .takes = Takes::number,
     .value_name = "SEED",
     .experimental = true,
     .help = "Run every case with the schedule that SEED holds, as a run\nreported it",
     .apply = [](Options &o, const Value &v) { o.schedule_seed = v.number; }},
};

// Returns a pointer into the static table, valid for the whole program, or null for an unknown
// name. Names must match in full; there are no abbreviations. Most entries have an empty
// short_name, so an empty `name` would match the first of them; parse_options never passes one,
// since arguments shorter than two characters are taken as filters.
const OptionEntry *find_option(std::string_view name) {
    const auto found = std::ranges::find_if(option_table, [&](const OptionEntry &entry) {
        return entry.name == name || entry.short_name == name;
    });
    return found == std::end(option_table) ? nullptr : &*found;
}

std::string quoted_arg(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// Takes decimal digits only. from_chars skips no blanks and accepts no sign for an unsigned type,
// so " 5", "+5" and "-1" fail, and a number beyond 2^64 - 1 is an error rather than wrapping
// round.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Parsing stops at the first character that doesn't fit, which is no error in itself: "12x"
    // yields 12 with `end` at the x. Comparing `end` with the end of the text is what rejects it.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// Checks `text` against what `entry` takes; throws UsageError naming the option and the valid values.
Value check_value(const OptionEntry &entry, std::string_view text) {
    Value value{.text = text};
    const std::string option = quoted_arg(entry.name);
    switch (entry.takes) {
    case Takes::nothing:
    case Takes::text:
        break;
    case Takes::path:
        if (text.empty()) {
            throw UsageError("option " + option + " needs a file path, got an empty one");
        }
        break;
    case Takes::positive: {
        const auto number = parse_number(text);
        // The entries cast this number to std::size_t. Where that has 32 bits, 4294967296 would
        // become 0 in the cast, so the upper limit is checked here.
        if (!number || *number == 0 || *number > std::numeric_limits<std::size_t>::max()) {
            throw UsageError("option " + option + " needs a whole number greater than 0, got " +
                             quoted_arg(text));
        }
        value.number = *number;
        break;
    }
    case Takes::number: {
        const auto number = parse_number(text);
        if (!number) {
            throw UsageError("option " + option + " needs a whole number from 0 to " +
                             std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", got " +
                             quoted_arg(text));
        }
        value.number = *number;
        break;
    }
    case Takes::seconds: {
        double seconds = 0;
        // The fixed format leaves out exponents: "1e3" stops at the e and is refused below, while
        // "0.5" is read whole.
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
        // from_chars also reads "nan" and "inf". The test is written as !(seconds > 0) because
        // every comparison with NaN is false, so `seconds <= 0` would let it through; infinity
        // fails the upper limit.
        if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(seconds > 0) ||
            seconds > longest_time_limit) {
            throw UsageError("option " + option + " needs a number of seconds greater than 0 and at most " +
                             seconds_text(longest_time_limit) + ", got " + quoted_arg(text));
        }
        value.seconds = seconds;
        break;
    }
    case Takes::choice: {
        // The comparison is exact, case included: "JSON" is not "json".
        const auto found = std::ranges::find(entry.choices, text, &Choice::word);
        if (found == entry.choices.end()) {
            std::string valid;
            for (const Choice &choice : entry.choices) {
                valid += (valid.empty() ? "" : ", ") + std::string(choice.word);
            }
            throw UsageError("option " + option + " does not take " + quoted_arg(text) +
                             "; valid values: " + valid);
        }
        // The position in the entry's choices, which the entry's function uses to index its
        // parallel array of enumerators.
        value.choice = static_cast<std::size_t>(found - entry.choices.begin());
        break;
    }
    }
    return value;
}

// One argument split into the option's name and the value written with it ("--name=value", "-Zvalue").
struct Spelling {
    std::string_view name;
    // Empty optional when no value was attached, which is different from an attached empty one:
    // "--skip=" carries "" and so doesn't take the next argument as its value.
    std::optional<std::string_view> value;
};

Spelling split_argument(std::string_view arg) {
    if (arg.starts_with("--")) {
        // Only the first '=' separates, so "--skip=a=b" gives the value "a=b".
        if (const auto equals = arg.find('='); equals != std::string_view::npos) {
            return {arg.substr(0, equals), arg.substr(equals + 1)};
        }
    } else if (arg.starts_with("-Z") && arg.size() > 2) {
        // Both "-Zunstable-options" and "-Z=unstable-options" give the same value. The size check
        // before this makes arg[2] valid; "-Z=" gives an empty value.
        return {"-Z", arg.substr(arg[2] == '=' ? 3 : 2)};
    }
    // Other short options are looked up whole: "-qh" is not split into -q and -h, and "-q=1" is an
    // unknown name.
    return {arg, std::nullopt};
}

// The usage text's lines for one option: its spellings, then its description, beside them when they fit.
std::string usage_entry(const OptionEntry &entry) {
    constexpr std::size_t description_column = 24;
    // Long names line up in one column, with a short spelling (or a name that is only short) before them.
    std::string left = !entry.short_name.empty()      ? "    " + std::string(entry.short_name) + ", "
                       : entry.name.starts_with("--") ? "        "
                                                      : "    ";
    // Long names start at column 8 either way: eight blanks, or four blanks and a short spelling
    // such as "-q, ". An option with only a short name, like -Z, starts at column 4.
    left += entry.name;
    if (!entry.value_name.empty()) {
        left += " " + std::string(entry.value_name);
    }
    // The description shares the line only if at least one blank remains before it. "--exact" with
    // its indent takes 15 characters and gets 9 blanks; "--test-threads N" takes exactly 24, so
    // its description moves to the next line.
    left += left.size() < description_column ? std::string(description_column - left.size(), ' ')
                                             : "\n" + std::string(description_column, ' ');
    std::string_view help = entry.help;
    // Each pass cuts the finished line off `help`, so the next search starts at the front of what
    // is left; the last line, which has no '\n', is added after the loop.
    for (auto line_end = help.find('\n'); line_end != std::string_view::npos; line_end = help.find('\n')) {
        left += std::string(help.substr(0, line_end)) + "\n" + std::string(description_column, ' ');
        help.remove_prefix(line_end + 1);
    }
    return left + std::string(help) + "\n";
}

} // namespace

// Throws at the first argument that can't be accepted, then checks the combinations. Nothing ends
// the walk early, --help included, so "--help" followed by an unknown option is still an error.
// Options changed before a throw are lost with the local object.
Options parse_options(std::span<const std::string> args) {
    Options options;
    // Holds the table's name, not the spelling used, so "-q --quiet" counts as the same option
    // given twice.
    std::set<std::string_view> seen;
    std::vector<std::string> experimental; // experimental options used, checked once -Z may have been seen
    bool only_filters = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // An empty argument and a lone "-" are filters too. After "--" everything is, which lets a
        // filter begin with a dash.
        if (only_filters || arg.size() < 2 || arg[0] != '-') {
            options.filters.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_filters = true;
            continue;
        }

        auto [name, value] = split_argument(arg);
        const OptionEntry *entry = find_option(name);
        if (entry == nullptr) {
            throw UsageError("unrecognised option " + quoted_arg(arg));
        }
        if (entry->takes == Takes::nothing && value) {
            throw UsageError("option " + quoted_arg(entry->name) + " takes no value, got " +
                             quoted_arg(*value));
        }
        if (entry->takes != Takes::nothing && !value) {
            if (i + 1 >= args.size()) {
                throw UsageError("option " + quoted_arg(entry->name) + " needs a value");
            }
            // The next argument is taken whatever it looks like: in "--skip --list" the text to
            // skip is "--list", and nothing is listed. Advancing `i` keeps it from being read
            // again as an argument of its own.
            value = args[++i];
        }
        // The order of the two tests matters: for a repeatable option the insert is never reached,
        // so it neither fails the second time nor appears in `seen`.
        if (!entry->repeatable && !seen.insert(entry->name).second) {
            throw UsageError("option " + quoted_arg(entry->name) + " given more than once");
        }
        const Value checked = check_value(*entry, value.value_or(std::string_view{}));
        // An option can be experimental as a whole, like --shuffle, or only for some values:
        // "--format json" is recorded here, "--format terse" is not. The test for Takes::choice
        // must come before the indexing, because other entries have no choices.
        if (entry->experimental) {
            experimental.emplace_back(entry->name);
        } else if (entry->takes == Takes::choice && entry->choices[checked.choice].experimental) {
            experimental.push_back(std::string(entry->name) + " " + std::string(checked.text));
        }
        entry->apply(options, checked);
    }

    // Runs before the check for -Z, so two options that exclude each other are reported as such
    // even when they are also experimental and not unlocked.
    for (const OptionEntry &entry : option_table) {
        if (!entry.excludes.empty() && seen.contains(entry.name) && seen.contains(entry.excludes)) {
            throw UsageError("options " + quoted_arg(entry.name) + " and " + quoted_arg(entry.excludes) +
                             " exclude each other");
        }
    }
    // Checked after the walk so that -Z may follow the options it unlocks. The message names the
    // first experimental use in command-line order.
    if (!options.unstable && !experimental.empty()) {
        throw UsageError("option " + quoted_arg(experimental.front()) +
                         " is only accepted with -Z unstable-options");
    }
    return options;
}

std::string usage_text(std::string_view program) {
    std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n";
    text += "Runs the cases whose names contain any of FILTERS (all cases when none is given).\n\nOptions:\n";
    // Two passes over the table sort the entries into two sections; within each, options appear in
    // table order, so an entry's place there decides its place in the text.
    for (const OptionEntry &entry : option_table) {
        if (!entry.experimental) {
            text += usage_entry(entry);
        }
    }
    text += "\nExperimental options (with -Z unstable-options):\n";
    for (const OptionEntry &entry : option_table) {
        if (entry.experimental) {
            text += usage_entry(entry);
        }
    }
    text += "\nValues may follow their option as the next argument or after '='. The exit status\n"
            "is 0 when every selected case passed and 101 otherwise. An interrupt (Ctrl+C,\n"
            "SIGTERM, SIGHUP; on Windows also Ctrl+Break and closing the console) fails the\n"
            "case in progress, ends its child processes, removes its temporary folders and writes\n"
            "the report; then the program ends by that signal (on Windows with status 130, or\n"
            "129 when the console closes). A second interrupt ends it at once.\n";
    return text;
}

std::string seconds_text(double seconds) {
    // The shortest text that reads back as the same number: "0.0001" as given, never rounded to "0".
    std::array<char, 400> buffer{};
    // Fixed notation keeps exponents out of the messages: the year's limit reads "31536000". The
    // buffer has room for any double written this way, the longest taking well under 400
    // characters.
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed);
    // to_chars writes no terminating zero, so the length comes from `end`; on an error the range
    // is empty and so is the result.
    return std::string(buffer.data(), error == std::errc{} ? end : buffer.data());
}

} // namespace harness
