// malvik-sim: runs a program compiled for simulation (libmalvik-sim.so) in
// virtual time against a scenario of timed steps, as fast as the CPU
// allows and the same way every time, and checks its outputs.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "malvik_version.h"
#include "plc/codec.h"
#include "sim_run.h"

namespace {

// A duration such as T#1h or T#90s for --for.
bool parse_duration(const std::string &text, int64_t *ns) {
    host::TypeInfo t{host::Kind::Time, 8};
    std::vector<uint8_t> bytes;
    std::string error;
    if (!host::parse_literal(t, text, &bytes, &error)) return false;
    host::Value v;
    host::decode_value(t, bytes.data(), bytes.size(), &v);
    *ns = host::time_ns(v);
    return *ns >= 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"malvik-sim: runs a compiled PLC program in virtual time against a scenario and checks its outputs."};
    sim::Options o;
    std::string duration, view = "none";
    app.add_option("library", o.library, "the simulation library (malvik-stc build --sim writes libmalvik-sim.so)")
        ->required();
    app.add_option("--scenario", o.scenario, "the scenario: timed set, force, unforce and expect steps")->required();
    app.add_option("--for", duration, "virtual time to run (T#1h); default: up to the scenario's last time");
    app.add_option("--vcd", o.vcd, "record a Value Change Dump with virtual time on its axis");
    app.add_option("--csv", o.csv, "record a CSV with virtual time on its axis");
    app.add_option("--view", view, "json: one JSON object per cycle on standard output")
        ->check(CLI::IsMember({"none", "json"}));
    app.add_option("--vars", o.varlist, "the variable list (default: malvik-vars.txt beside the library)");
    app.add_option("--trace", o.trace, "variables to record (default: all)")->delimiter(',');
    app.set_version_flag("--version", std::string("malvik-sim ") + MALVIK_VERSION_STRING);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (!duration.empty() && !parse_duration(duration, &o.for_ns)) {
        std::fprintf(stderr, "malvik-sim: --for: not a duration: %s (examples: T#1h, T#90s)\n", duration.c_str());
        return 2;
    }
    o.json = view == "json";
    return sim::run(o);
}
