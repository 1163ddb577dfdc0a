// The command line of malvik-host.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>

#include "malvik_version.h"
#include "service/paths.h"

namespace host {

namespace {

// A number check with a plain message: CLI11's own range checks print the
// largest double in full and call a word "not in range".
// Decimal numbers only: 0x10 or inf are no number of seconds a user means.
bool decimal(const std::string &text) {
    // The loop below would accept an empty string because it finds no bad character in it, so
    // empty text is refused first.
    if (text.empty()) return false;
    // The cast is needed because std::isdigit is undefined for negative values, which a plain char
    // holds for non-ASCII bytes on many platforms.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-')
            return false;
    // Only the characters have been checked, not their order: "1-2" or a lone "e" gets this far,
    // so callers also need the conversion that follows to succeed.
    return true;
}

// Builds a validator for the closed range low to high. "what" completes the sentence "expected
// ..., got ...", so it must name both the kind of number and its limits; nothing ties that wording
// to low and high.
CLI::Validator number_at_least(double low, double high, const std::string &what) {
    // The lambda captures by value because CLI11 runs it during parsing, long after this function
    // has returned. In CLI11 an empty result means the value is accepted, and any other string is
    // the error message.
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            double v = 0;
            // The order matters: decimal() first keeps out hexadecimal and words, then the
            // conversion sets v, and only then is v compared. For --duration, "-1" passes the
            // first two tests and fails the range. lexical_cast lives in CLI11's detail namespace,
            // so look at this call when the library is upgraded.
            if (!decimal(text) || !CLI::detail::lexical_cast(text, v) || !(v >= low && v <= high))
                return "expected " + what + ", got '" + text + "'";
            return std::string();
        },
        "");
}

}  // namespace

// Each option is bound to a field of *o, so a field whose option is absent keeps the default from
// Options. The few settings that don't map directly go through locals and are copied after the
// parse. o must not be null.
int parse_command_line(int argc, char **argv, Options *o) {
    CLI::App app{"malvik-host: runs the Malvik soft-PLC library and shows, forces and records its variables."};
    // The two strings are joined by the compiler, so MALVIK_VERSION_STRING has to be a string
    // literal.
    app.set_version_flag("--version", "malvik-host " MALVIK_VERSION_STRING);
    // This text repeats defaults and exit codes that are set elsewhere, so change both together.
    // The std::string in the middle is needed because two literals can't be joined with +.
    // default_state_dir() is called on every run, not just for --help.
    app.footer(
        "Defaults:\n"
        "  library        " + std::string("the library next to malvik-host, else in ../lib beside its bin directory\n") +
        "  variable list  malvik-vars.txt in the directory of the library\n"
        "  identity       SHA-256 of the retained layout (each retained row's name, type code and size):\n"
        "                 a rebuild that keeps those rows keeps the retained data, any change refuses it\n"
        "  state dir      " + default_state_dir() +
        "\n                 ($XDG_STATE_HOME/malvik or ~/.local/state/malvik; %LOCALAPPDATA%\\malvik on Windows)\n"
        "\n"
        "Variable names: the full name (RES0.INSTANCE0.PULSE_TIMER.ET) or any unique part of it after a dot\n"
        "(PULSE_TIMER.ET, IN_1), in any case. 'malvik-host vars' lists them.\n"
        "Values (IEC literals): TRUE/FALSE, 42, -7, 16#FF, 2#1010, T#500ms, T#1m30s, 'text' or \"text\".\n"
        "\n"
        "Live view keys (on a terminal): u lifts every force, q stops like Ctrl-C.\n"
        "\n"
        "The host makes the state directory its working directory; the library keeps its retain files\n"
        "retain_buffer_file and retain_buffer_file.bak there. Ctrl-C, SIGTERM and SIGHUP stop the PLC\n"
        "cleanly: threads are joined, the files are completed and the exit code is 0. Bad input exits\n"
        "with code 2, a failed start or a failed recording with code 1.\n"
        "\n"
        "Examples:\n"
        "  malvik-host --duration 10 --vcd run.vcd\n"
        "  malvik-host --trace IN_1,OUT_1 --force IN_1=TRUE --duration 2\n"
        "  malvik-host --sync-period 87 --phase 50 --trace PULSE,BLINK\n"
        "  malvik-host vars\n"
        "  malvik-host --modbus 1502 --view none\n"
        "  malvik-host vars --modbus\n"
        "  malvik-host --http 8080 --view none\n");

    // The type name is more than help text: the check for empty values at the end prints it, as in
    // "give a PATH".
    app.add_option("--lib", o->library, "Path of the library to load (libmalvik.so / malvik.dll)")->type_name("PATH");
    app.add_option("--vars", o->varlist, "Variable list of the library (malvik-vars.txt)")->type_name("FILE");
    app.add_option("--id", o->id, "Build identity passed in PLC_ID, hexadecimal digits")->type_name("HEX");
    app.add_option("--state-dir", o->state_dir, "Directory of the retain files, made the working directory")
        ->type_name("DIR");
    // Zero is allowed and equals the default, so "--duration 0" runs until Ctrl-C.
    app.add_option("--duration", o->duration_s, "Run for this many seconds, then stop (default: until Ctrl-C)")
        ->check(number_at_least(0, 1e9, "a number of seconds, 0 or more"))
        ->type_name("SECONDS");
    // Without allow_extra_args(false) a vector option goes on taking the words after it. With it,
    // "--trace A,B" gives two names and a following separate word is not swallowed.
    app.add_option("--trace", o->trace, "Variables to trace, comma-separated (default: all)")->delimiter(',')->type_name("NAME,...")->allow_extra_args(false);
    // No delimiter here, unlike --trace, so a comma inside a value such as a string literal stays
    // part of it. Several forces need several --force options.
    app.add_option("--force", o->force, "Force a variable: NAME=VALUE (repeatable; forced variables are traced)")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    // The lower limit of 1 keeps the user from typing 0, which Options uses for "no sync thread".
    // The pointer is kept so that the next two options can require this one.
    auto *sync = app.add_option("--sync-period", o->sync_period_ms,
                                "Make an outside sync event every MS milliseconds and lock the cycle to it")
                     ->check(number_at_least(1, 3600000, "a period from 1 to 3600000 ms"))
                     ->type_name("MS");
    // The upper limit is the largest 32-bit int, since the field is an int. With a period of 20
    // ms, a phase of 50 means 10 ms ahead of the event. Without --sync-period the parse fails.
    app.add_option("--phase", o->phase_percent,
                   "Phase of the cycle ahead of the sync event, in percent of a period (default 25)")
        ->check(number_at_least(0, 2147483647, "a whole percentage, 0 or more"))
        ->type_name("P")
        ->needs(sync);
    // Starts at 1 because 0 in Options stands for the default number of events.
    app.add_option("--calibration", o->calibration_events,
                   "Sync events used to calibrate before aligning (default: about 2 s worth, at least 5)")
        ->check(number_at_least(1, 2147483647, "a whole number of events, 1 or more"))
        ->type_name("N")
        ->needs(sync);
    // Kept in a variable only so that --vcd-bool-only can require it.
    auto *vcd =
        app.add_option("--vcd", o->vcd, "Write a Value Change Dump of the traced variables to FILE")->type_name("FILE");
    app.add_option("--csv", o->csv, "Write one CSV row per sample of the traced variables to FILE")->type_name("FILE");
    app.add_flag("--vcd-bool-only", o->vcd_bool_only,
                 "Only the BOOL variables in the VCD, for logic analyser software that reads 1-bit signals only")
        ->needs(vcd);
    // The match is exact, so "Table" is refused. A new mode must be added to this list before the
    // parser lets it through.
    app.add_option("--view", o->view,
                   "Live view: auto (table on a terminal, plain lines otherwise), table, lines, none, or json "
                   "(one JSON object per sample on standard output, messages on standard error)")
        ->check(CLI::IsMember({"auto", "table", "lines", "none", "json"}))
        ->type_name("MODE");
    // The text is only stored; its address and port are not examined by the parser.
    app.add_option("--modbus", o->modbus,
                                  "Serve Modbus TCP on [ADDRESS:]PORT (address 127.0.0.1 unless given; 1502 needs "
                                  "no privileges, 0 picks a free port)")
        ->type_name("[ADDRESS:]PORT");
    app.add_option("--http", o->http,
                   "Serve the web interface on [ADDRESS:]PORT (address 127.0.0.1 unless given; 0 picks a free "
                   "port); the start line gives its address with the access token")
        ->type_name("[ADDRESS:]PORT");
    app.add_option("--http-token-file", o->http_token_file,
                   "Read the web interface's access token from FILE (default: http-token in the state directory, "
                   "made at the first start)")
        ->type_name("FILE");
    app.add_option("--http-cert", o->http_cert, "Serve the web interface over HTTPS with this certificate (PEM)")
        ->type_name("FILE");
    app.add_option("--http-key", o->http_key, "The private key (PEM) of --http-cert")->type_name("FILE");
    app.add_option("--stats", o->stats,
                   "Write the PLC's cycle statistics (cycles, lost cycles, overruns, wake-up latency, cycle time) "
                   "as JSON to FILE once a second and at the end")
        ->type_name("FILE");
    // --realtime, --realtime=70 and --realtime 70 alike.
    std::string realtime;
    // expected(0, 1) makes the priority optional. The value goes to a local string because an
    // empty one has to stay distinct from an absent option until the parse is over.
    auto *realtime_option =
        app.add_option("--realtime", realtime,
                       "Run the PLC thread with real-time scheduling (SCHED_FIFO, default priority 50) and lock the "
                       "memory it uses; needs root or CAP_SYS_NICE and CAP_IPC_LOCK (Linux)")
            ->expected(0, 1)
            ->type_name("[=PRIO]")
            ->check(CLI::Validator(
                [](std::string &text) -> std::string {
                    double v = 0;
                    // Empty text is the bare --realtime and must pass. Otherwise the range is
                    // tested before int(v), which keeps that conversion within what an int can
                    // hold; 70 passes, while 70.5 and 100 are refused.
                    if (text.empty() || (decimal(text) && CLI::detail::lexical_cast(text, v) && v >= 1 && v <= 99 &&
                                         v == int(v)))
                        return std::string();
                    return "expected a priority from 1 to 99, got '" + text + "'";
                },
                ""));
    // The default of -1, meaning any CPU, can't be typed because the range starts at 0.
    app.add_option("--cpu", o->cpu, "Run the PLC thread on CPU N only (Linux); the host's other threads stay free")
        ->check(number_at_least(0, 1023, "a CPU number from 0 to 1023"))
        ->type_name("N");
    app.add_option("--modbus-map", o->modbus_map,
                   "Modbus map file: lines TABLE ADDRESS NAME [ENCODING] [SCALE] [WORD ORDER] [readonly] "
                   "(default: from the variable list)")
        ->type_name("FILE");
    bool no_python = false;
    app.add_flag("--no-python", no_python, "Do not start the Python thread (it serves the library's Python requests)");

    app.add_flag("--watch", o->watch,
                 "Swap to a new library file written at the --lib path while the PLC runs, keeping the variables' "
                 "values (SIGUSR1 asks for the same)");
    app.add_flag("--service", o->service,
                 "Run as a service: journal-style messages on standard error, readiness and watchdog "
                 "notifications to the service manager, no live view");

    // A value option given twice takes the last one, so wrappers such as
    // scripts/run.sh can give defaults that the user's arguments override.
    for (CLI::Option *opt : app.get_options())
        if (opt->get_expected_max() == 1 && opt->get_type_size_max() == 1)
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // The subcommand is optional: without it the parse succeeds and list_vars stays false.
    auto *vars = app.add_subcommand("vars", "List the variable table (row, name, type) and exit");
    vars->add_flag("--json", o->vars_json, "As a JSON array of {row, name, type, code, size, direction, retain}");
    // Lets options of the main command follow the subcommand, as in "vars --lib PATH" or "vars
    // --modbus-map FILE".
    vars->fallthrough();
    // Same name as the main option but a flag: after "vars" it takes no value and selects the
    // listing, while before "vars" it still expects an address and port.
    vars->add_flag("--modbus", o->list_modbus, "Print the Modbus map (the default, or --modbus-map FILE)");

    try {
        // Fills *o as it goes, so don't use the options after a failed parse.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help and version requests also arrive as exceptions derived from ParseError, so their
        // handlers must come before the general one, which would turn their exit code 0 into 2.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Called for its message only. CLI11's own error codes are dropped in favour of the 2 that
        // the help text promises for bad input.
        app.exit(e);
        return 2;
    }
    o->list_vars = vars->parsed();
    o->python = !no_python;
    // count() tells an absent option, which leaves the priority at 0 (off), from a bare
    // --realtime, which gives 50.
    if (realtime_option->count() > 0) o->realtime_priority = realtime.empty() ? 50 : std::stoi(realtime);
    // An empty value is a mistake (an unset shell variable), never "off":
    // leaving the option out is how to say that.
    for (const char *name : {"--lib", "--vars", "--id", "--state-dir", "--vcd", "--csv", "--stats", "--modbus",
                             "--modbus-map", "--trace", "--force"}) {
        // An unknown name yields a null pointer and is skipped without a message, so renaming an
        // option means changing this list too.
        const CLI::Option *opt = app.get_option_no_throw(name);
        // An option that was not given has to be skipped, because its empty field is a valid
        // default.
        if (!opt || opt->count() == 0) continue;
        for (const std::string &value : opt->results()) {
            if (!value.empty()) continue;
            // For --lib "" this prints "malvik-host: --lib: an empty value; give a PATH or leave
            // the option out".
            std::fprintf(stderr, "malvik-host: %s: an empty value; give a %s or leave the option out\n", name,
                         opt->get_type_name().c_str());
            return 2;
        }
    }
    return -1;
}

}  // namespace host
