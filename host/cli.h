// Command line of malvik-host (CLI11): the options, their defaults and the
// help text. Parsed on the main thread at start.
#pragma once

#include <string>
#include <vector>

namespace host {

struct Options {
    std::string library;    // empty: the default library
    std::string varlist;    // empty: malvik-vars.txt next to the library
    std::string id;         // empty: digest of the retained layout
    std::string state_dir;  // empty: the per-user default
    double duration_s = 0;  // 0: until Ctrl-C
    std::vector<std::string> trace;  // empty: every variable
    std::vector<std::string> force;  // NAME=VALUE
    double sync_period_ms = 0;       // 0: no sync thread
    // Default 25: a quarter period between the sync event and the cycle,
    // so the event's jitter never moves it across a cycle's start.
    int phase_percent = 25;
    int calibration_events = 0;      // 0: the default for the period
    std::string vcd;
    std::string csv;
    bool vcd_bool_only = false;
    std::string view = "auto";  // auto, table, lines, json, none
    bool service = false;       // --service: journal lines, service manager notification
    bool python = true;
    bool list_vars = false;     // the "vars" subcommand
    bool vars_json = false;     // vars --json
    std::string modbus;         // [ADDRESS:]PORT of the Modbus TCP server; empty: none
    std::string modbus_map;     // empty: the default map
    bool list_modbus = false;   // "vars --modbus": print the Modbus map
    std::string http;             // [ADDRESS:]PORT of the web interface; empty: none
    std::string http_token_file;  // empty: the token in the state directory
    std::string http_cert, http_key;  // PEM files: HTTPS
    std::string stats;          // --stats FILE: cycle statistics as JSON; empty: none
    int realtime_priority = 0;  // --realtime[=PRIORITY]: SCHED_FIFO for the PLC thread; 0: off
    int cpu = -1;               // --cpu N: the PLC thread's CPU; -1: any
    bool watch = false;         // --watch: swap to a newly written library at the --lib path
};

// Parses argv. Returns -1 to go on, or the exit code when the command line
// was handled (help, version) or rejected (message already printed).
int parse_command_line(int argc, char **argv, Options *out);

}  // namespace host
