#include "harness/options.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace harness {

namespace {

enum class Takes { nothing, value };

struct OptionSpec {
    std::string_view name; // as written, with its dashes
    Takes takes;
    bool repeatable;
    bool experimental;
};

// Every option; "-q" and "-h" are short spellings resolved before the lookup.
constexpr OptionSpec option_specs[] = {
    {"--exact", Takes::nothing, false, false},
    {"--skip", Takes::value, true, false},
    {"--list", Takes::nothing, false, false},
    {"--ignored", Takes::nothing, false, false},
    {"--include-ignored", Takes::nothing, false, false},
    {"--test-threads", Takes::value, false, false},
    {"--nocapture", Takes::nothing, false, false},
    {"--show-output", Takes::nothing, false, false},
    {"--quiet", Takes::nothing, false, false},
    {"--format", Takes::value, false, false},
    {"--color", Takes::value, false, false},
    {"--bench", Takes::nothing, false, false},
    {"--logfile", Takes::value, false, false},
    {"--help", Takes::nothing, false, false},
    {"-Z", Takes::value, true, false},
    {"--shuffle", Takes::nothing, false, true},
    {"--shuffle-seed", Takes::value, false, true},
    {"--report-time", Takes::nothing, false, true},
    {"--ensure-time", Takes::nothing, false, true},
    {"--fail-fast", Takes::nothing, false, true},
    {"--force-run-in-process", Takes::nothing, false, true},
    {"--exclude-should-fail", Takes::nothing, false, true},
};

const OptionSpec *find_spec(std::string_view name) {
    for (const OptionSpec &known : option_specs) {
        if (known.name == name) {
            return &known;
        }
    }
    return nullptr;
}

template <class Number> std::optional<Number> parse_number(std::string_view text) {
    Number number{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

std::string quoted_arg(std::string_view text) { return "'" + std::string(text) + "'"; }

Format parse_format(std::string_view value) {
    if (value == "pretty") return Format::pretty;
    if (value == "terse") return Format::terse;
    if (value == "json") return Format::json;
    if (value == "junit") return Format::junit;
    throw UsageError("option '--format' does not take " + quoted_arg(value) +
                     "; valid values: pretty, terse, json, junit");
}

ColorChoice parse_color(std::string_view value) {
    if (value == "auto") return ColorChoice::automatic;
    if (value == "always") return ColorChoice::always;
    if (value == "never") return ColorChoice::never;
    throw UsageError("option '--color' does not take " + quoted_arg(value) + "; valid values: auto, always, never");
}

void apply(Options &options, std::string_view name, std::string_view value, std::vector<std::string> &experimental) {
    if (name == "--exact") {
        options.exact = true;
    } else if (name == "--skip") {
        options.skip.emplace_back(value);
    } else if (name == "--list") {
        options.list = true;
    } else if (name == "--ignored") {
        options.ignored = IgnoredMode::only;
    } else if (name == "--include-ignored") {
        options.ignored = IgnoredMode::include;
    } else if (name == "--test-threads") {
        const auto count = parse_number<std::size_t>(value);
        if (!count || *count == 0) {
            throw UsageError("option '--test-threads' needs a whole number greater than 0, got " + quoted_arg(value));
        }
        options.test_threads = *count;
    } else if (name == "--nocapture") {
        options.nocapture = true;
    } else if (name == "--show-output") {
        options.show_output = true;
    } else if (name == "--quiet") {
        options.quiet = true;
    } else if (name == "--format") {
        options.format = parse_format(value);
        if (options.format == Format::json || options.format == Format::junit) {
            experimental.push_back("--format " + std::string(value));
        }
    } else if (name == "--color") {
        options.color = parse_color(value);
    } else if (name == "--bench") {
        options.bench = true;
    } else if (name == "--logfile") {
        if (value.empty()) {
            throw UsageError("option '--logfile' needs a file path, got an empty one");
        }
        options.logfile = std::string(value);
    } else if (name == "--help") {
        options.help = true;
    } else if (name == "-Z") {
        if (value != "unstable-options") {
            throw UsageError("option '-Z' does not take " + quoted_arg(value) + "; valid values: unstable-options");
        }
        options.unstable = true;
    } else if (name == "--shuffle") {
        options.shuffle = true;
    } else if (name == "--shuffle-seed") {
        const auto seed = parse_number<std::uint64_t>(value);
        if (!seed) {
            throw UsageError("option '--shuffle-seed' needs a whole number from 0 to 18446744073709551615, got " +
                             quoted_arg(value));
        }
        options.shuffle_seed = *seed;
    } else if (name == "--report-time") {
        options.report_time = true;
    } else if (name == "--ensure-time") {
        options.ensure_time = true;
    } else if (name == "--fail-fast") {
        options.fail_fast = true;
    } else if (name == "--force-run-in-process") {
        options.force_run_in_process = true;
    } else if (name == "--exclude-should-fail") {
        options.exclude_should_fail = true;
    }
}

} // namespace

Options parse_options(std::span<const std::string> args) {
    Options options;
    std::set<std::string_view> seen;
    std::vector<std::string> experimental; // experimental options used, checked once -Z may have been seen
    bool only_filters = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (only_filters || arg.size() < 2 || arg[0] != '-') {
            options.filters.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_filters = true;
            continue;
        }

        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (arg.starts_with("--")) {
            if (const auto equals = arg.find('='); equals != std::string_view::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
            }
        } else if (arg == "-q") {
            name = "--quiet";
        } else if (arg == "-h") {
            name = "--help";
        } else if (arg.starts_with("-Z")) {
            name = "-Z";
            if (arg.size() > 2) {
                value = arg.substr(arg[2] == '=' ? 3 : 2);
            }
        }

        const OptionSpec *known = find_spec(name);
        if (known == nullptr) {
            throw UsageError("unrecognised option " + quoted_arg(arg));
        }
        if (known->takes == Takes::nothing && value) {
            throw UsageError("option " + quoted_arg(known->name) + " takes no value, got " + quoted_arg(*value));
        }
        if (known->takes == Takes::value && !value) {
            if (i + 1 >= args.size()) {
                throw UsageError("option " + quoted_arg(known->name) + " needs a value");
            }
            value = args[++i];
        }
        if (!known->repeatable && !seen.insert(known->name).second) {
            throw UsageError("option " + quoted_arg(known->name) + " given more than once");
        }
        if (known->experimental) {
            experimental.emplace_back(known->name);
        }
        apply(options, known->name, value.value_or(std::string_view{}), experimental);
    }

    if (seen.contains("--ignored") && seen.contains("--include-ignored")) {
        throw UsageError("options '--ignored' and '--include-ignored' exclude each other");
    }
    if (!options.unstable && !experimental.empty()) {
        throw UsageError("option " + quoted_arg(experimental.front()) + " is only accepted with -Z unstable-options");
    }
    if (options.shuffle_seed) {
        options.shuffle = true;
    }
    if (options.ensure_time) {
        options.report_time = true;
    }
    return options;
}

std::string usage_text(std::string_view program) {
    std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\n";
    text += R"(Runs the cases whose names contain any of FILTERS (all cases when none is given).

Options:
        --exact         Filters and skip texts must equal the whole case name
        --skip TEXT     Leave out cases whose names contain TEXT (may be repeated)
        --list          List the cases and run nothing
        --ignored       Run only the ignored cases
        --include-ignored
                        Run the ignored cases too
        --test-threads N
                        Run up to N cases at once (N > 0); with capture on, cases
                        run one at a time whatever N is
        --nocapture     Let the cases' output reach the console at once
        --show-output   Also show the output held back from passing cases
    -q, --quiet         One character per case, same as --format terse
        --format pretty|terse|json|junit
                        Report format (json and junit need -Z unstable-options)
        --color auto|always|never
                        Colour the results: auto when standard output is a terminal
        --bench         Run benchmarks instead of cases
        --logfile PATH  Also write the report to PATH
    -h, --help          Print this text
    -Z unstable-options Unlock the experimental options below

Experimental options (with -Z unstable-options):
        --shuffle       Run the cases in a random order
        --shuffle-seed SEED
                        Run the cases in the order drawn from SEED
        --report-time   Show how long each case took
        --ensure-time   Fail a case that overruns its critical time limit
                        (unit 0.1s, integration and doc 1s; warning at half)
        --fail-fast     Start no further case after the first failure
        --force-run-in-process
                        Run cases inside the harness's process (always so here)
        --exclude-should-fail
                        Leave out cases that are expected to fail

Values may follow their option as the next argument or after '='. The exit status
is 0 when every selected case passed and 101 otherwise.
)";
    return text;
}

} // namespace harness
