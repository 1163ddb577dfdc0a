// The web interface of malvik-host: one page and a small JSON API over
// HTTP or HTTPS (cpp-httplib), on a pool of server threads. The page reads
// the variable table and forces through the debug thread, the newest
// sample, statistics and log through a WebFeed that the debug and log
// threads fill; live data goes out as one event stream per browser. The
// PLC thread never waits on any of it.
//
// Access: every request carries the token (a header, the cookie the page
// sets, or ?token= on a GET); writes take it from the X-Malvik-Token
// header only, which another site's page cannot send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plc/debug_thread.h"
#include "plc/plc_api.h"
#include "plc/varlist.h"
#include "web/web_feed.h"

namespace host {

struct WebSettings {
    std::string endpoint;   // [ADDRESS:]PORT; address 127.0.0.1 when left out, port 0 picks one
    std::string token;      // what every request must carry
    std::string cert, key;  // PEM files: HTTPS; both empty: HTTP
};

// What the program panel shows.
struct WebProgram {
    std::string library;
    std::string version;
    std::string identity;
    std::string state_dir;
};

// Operations the page offers beyond forcing, provided by other parts of
// the host. An empty function answers 501 (not available in this host).
struct WebActions {
    // A newer build of the library is there to swap to (shows the button).
    std::function<bool()> swap_ready;
    // Swaps to that build; false with the reason.
    std::function<bool(std::string *message)> swap;
    // Writes a value once (no force) into traced row index; false with
    // the reason.
    std::function<bool(size_t index, const std::vector<uint8_t> &value, std::string *error)> write;
};

class WebServer {
public:
    // Event streams beyond this many are answered 503.
    static constexpr int kMaxStreams = 64;
    // Request bodies beyond this many bytes are answered 413.
    static constexpr size_t kMaxBody = 4096;
    // An event stream sends values at most this often.
    static constexpr std::chrono::milliseconds kMinInterval{50};

    // False, with the reason, when this build has no web interface.
    static bool available(std::string *why);

    WebServer(const PlcApi &api, const VarList &list, WebProgram program, WebActions actions);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Binds the endpoint (and loads the certificate) before the PLC
    // starts. False with a message; *bad_input tells a malformed endpoint
    // (bad input) from one that cannot be served (a failed start).
    bool listen(const WebSettings &settings, std::string *error, bool *bad_input);
    // Registers the feed with the debug thread; before debug.start().
    void attach(DebugThread &debug);
    // The log sink that fills the log panel; give it to the log thread.
    LogSink &log_sink();
    // Starts serving, once the debug thread runs.
    void serve();
    // "http://127.0.0.1:8080/" (the address as bound; the machine's name
    // for an address of every interface).
    std::string url() const;
    bool loopback() const;
    bool https() const;
    // Event streams open now.
    int streams() const;
    // The lifecycle of every host thread: serve (the start), request_stop
    // (no new request, every stream ends), join.
    void request_stop();
    void join();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Splits "[ADDRESS:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080"); false
// with a message when it is malformed.
bool parse_web_endpoint(const std::string &where, std::string *address, uint16_t *port, std::string *error);

// The histogram of a duration's statistics as bars of one power of two
// each: (lower bound in ns, count), from the lowest to the highest bar
// that holds anything (empty when nothing was counted).
std::vector<std::pair<uint64_t, uint64_t>> histogram_bars(const uint64_t *buckets, size_t n);

}  // namespace host
