// The web interface's HTTP server: routes, access checks, the JSON API
// and the event streams.
#include "web/web_server.h"
#include "service/endpoint.h"
#include "plc/plc_thread.h"

#include <cstdio>

#include "plc/cycle_stats.h"

#if MALVIK_HOST_WEB
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "web/web_assets.h"
#include "web/web_token.h"
#endif

namespace host {

// Serves the PLC's state and controls over HTTP, or, in a build without web support, answers the
// same interface with stubs. The owner calls listen() to bind, attach() to connect the debug
// thread, then serve() to start the server thread; request_stop() and join() end it. Requests pass
// a token check before routing; handlers then read or change variables through the debug thread
// and the supplied actions. Samples and log records reach browsers through the shared WebFeed,
// which each event stream polls at its own pace, while formatted samples and statistics are cached
// across streams.
bool parse_web_endpoint(const std::string &where, std::string *address, uint16_t *port, std::string *error) {
    return parse_endpoint("--http", where, address, port, error, "0 picks a free one");
}

// Merges the fine buckets into bars that each cover a power of two, returned as (lower bound in
// ns, count) from the first bar in use to the last.
std::vector<std::pair<uint64_t, uint64_t>> histogram_bars(const uint64_t *buckets, size_t n) {
    // Bucket b < 8 holds b ns; bucket b >= 8 starts at (8 + b % 8) << (b / 8 - 1).
    uint64_t bars[64] = {};
    // Start values outside the range: if every bucket is empty, lo stays above hi and the result
    // is an empty list.
    int lo = 64, hi = -1;
    for (size_t b = 0; b < n; ++b) {
        if (buckets[b] == 0) continue;
        // Bucket 20, for example, starts at (8 + 4) << 1 = 24 ns, which falls into bar 4, covering
        // 16 to 31 ns.
        uint64_t start = b < 8 ? b : (8 + b % 8) << (b / 8 - 1);
        int bar = 0;
        while (bar < 63 && (uint64_t(1) << (bar + 1)) <= start) ++bar;
        bars[bar] += buckets[b];
        lo = bar < lo ? bar : lo;
        hi = bar > hi ? bar : hi;
    }
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Empty bars between the first and the last are kept with count 0, so the scale has no gaps.
    // Bar 0 takes both 0 and 1 ns and is therefore listed as starting at 0.
    for (int bar = lo; bar <= hi; ++bar) out.push_back({bar == 0 ? 0 : uint64_t(1) << bar, bars[bar]});
    return out;
}

#if !MALVIK_HOST_WEB

// Without a server only the feed is needed, so that log_sink() still has an object to return.
struct WebServer::Impl {
    WebFeed feed;
};

bool WebServer::available(std::string *why) {
#ifdef _WIN32
    *why = "the web interface is not available in the Windows build";
#else
    *why = "this build has no web interface (install the Debian package libcpp-httplib-dev and rebuild)";
#endif
    return false;
}
WebServer::WebServer(const PlcApi &, const VarList &, WebProgram, WebActions) : impl_(std::make_unique<Impl>()) {}
WebServer::~WebServer() = default;
// Fails every time, with the reason from available() as the error, and reports it as bad input,
// since the request for a web interface cannot be met by this build.
bool WebServer::listen(const WebSettings &, std::string *error, bool *bad_input) {
    *bad_input = true;
    return available(error);
}
void WebServer::attach(DebugThread &) {}
LogSink &WebServer::log_sink() { return impl_->feed; }
void WebServer::serve() {}
std::string WebServer::url() const { return std::string(); }
bool WebServer::loopback() const { return true; }
bool WebServer::https() const { return false; }
int WebServer::streams() const { return 0; }
void WebServer::request_stop() {}
void WebServer::join() {}

#else

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kTokenHeader = "X-Malvik-Token";

// Every answer: no caching, no sniffing, no framing, nothing from elsewhere.
void common_headers(httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    // Limits the page to scripts, styles and connections of this same server; inline scripts are
    // refused too, so the page's code has to stay in files of its own. Images may also be data:
    // URLs.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                   "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
}

// Text that is not UTF-8 (a path, a log message) is sent with U+FFFD in
// place of the bad bytes, never refused.
std::string text_of(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Sets the status and the body together. The error handler in routes() leaves answers with a body
// alone, so a reason sent this way reaches the client.
void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(text_of(body), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &reason) {
    send_json(res, status, json{{"error", reason}});
}

// The value of one cookie of the Cookie header, empty when absent.
std::string cookie_value(const httplib::Request &req, const std::string &name) {
    std::string cookies = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < cookies.size()) {
        size_t end = cookies.find(';', at);
        // The last cookie has no semicolon after it and runs to the end of the header.
        if (end == std::string::npos) end = cookies.size();
        std::string item = cookies.substr(at, end - at);
        size_t a = item.find_first_not_of(' ');
        if (a != std::string::npos) item = item.substr(a);
        // The name must be followed directly by "=", so looking for malvik_token_80 does not match
        // malvik_token_8080=...
        if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        at = end + 1;
    }
    return std::string();
}

// Judges the text of the address only and resolves nothing: another host name that maps to the
// local machine counts as not loopback.
bool is_loopback(const std::string &address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

}  // namespace

// State shared by the server thread, its pool threads and the owner. What listen() and attach()
// set is read without a lock by the handlers, so it must be in place before serve(). Later changes
// go through the atomics, the feed's own lock or the two cache mutexes.
struct WebServer::Impl {
    // Held by reference, like the variable list: both must outlive the server.
    const PlcApi &api;
    const VarList &list;
    WebProgram program;
    WebActions actions;
    // Null until attach(). program_json() allows for that, but the other users dereference it
    // unchecked, so attach() has to come before serve().
    DebugThread *debug = nullptr;
    WebFeed feed;

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::string address;
    int port = 0;
    bool tls = false;
    std::string token;
    std::string cookie;  // the cookie's name, with the port: every port of a host shares its cookies
    // The steady clock measures uptime, which a change of the system time must not disturb;
    // started_ms is the wall-clock time of the same moment for display.
    Clock::time_point started = Clock::now();
    int64_t started_ms = 0;
    // Open event streams: raised in stream(), lowered by the callback that releases the
    // connection's content provider.
    std::atomic<int> streams{0};
    std::atomic<bool> stopping{false};
    // Set once the listening call has returned for whatever reason, so request_stop() does not
    // wait for a server that has already ended.
    std::atomic<bool> listen_ended{false};

    // Rows of list.vars -> index into debug->traced(), -1 when not traced.
    std::vector<int> traced_of_row;

    // The newest sample's rows as text and number, made once for all streams.
    struct Formatted {
        // Never changed after format() publishes it, so streams can read it without the lock, and
        // the shared pointer keeps an old one alive while a newer one takes its place.
        uint64_t seq = 0;
        uint64_t tick = 0;
        int64_t epoch_ns = 0;
        std::vector<std::string> text;
        std::vector<json> number;  // null for STRING and raw rows
    };
    std::mutex formatted_mutex;
    std::shared_ptr<const Formatted> formatted;
    std::shared_ptr<const Formatted> format(const FeedSample &sample);

    // The statistics document, made at most once per interval for all streams.
    std::mutex stats_mutex;
    Clock::time_point stats_made{};
    std::string stats_text;

    Impl(const PlcApi &a, const VarList &l, WebProgram p, WebActions x)
        : api(a), list(l), program(std::move(p)), actions(std::move(x)) {}

    bool authorised(const httplib::Request &req, httplib::Response &res);
    void routes();
    json program_json() const;
    json vars_json() const;
    std::string stats_event();
    // The traced index named by the body's "name", else an answer sent.
    bool parse_body(const httplib::Request &req, httplib::Response &res, json *body);
    int traced_index(const json &body, httplib::Response &res);
    bool parse_value(const json &body, int index, std::vector<uint8_t> *bytes, httplib::Response &res);
    // What one event stream has sent so far.
    struct StreamState {
        // Belongs to a single connection, whose provider is called by one thread at a time, so it
        // needs no lock.
        uint64_t seq = 0;  // the newest sample looked at
        bool first = true;
        std::vector<std::string> text;  // per row, as last sent
        std::vector<uint8_t> marks;     // per row, as last sent (2: never)
        // sent and stats_due start at the clock's epoch, which makes the first statistics event
        // due at once. last_write starts at the present.
        Clock::time_point sent{}, stats_due{}, last_write = Clock::now();
        uint64_t log_seq = 0;
        // Derived from the PLC's cycle time in whole milliseconds plus one: a 20 ms cycle gives 21
        // ms, a 0.5 ms cycle gives 1 ms.
        std::chrono::milliseconds cycle_wait{1};
    };
    void stream(httplib::Response &res);
    bool next_sample(StreamState &s, FeedSample *sample);
    std::string values_event(StreamState &s, const FeedSample &sample);
    std::string log_event(StreamState &s);
};

// GETs may carry the token in the cookie or the query; writes only in the
// header, which a page of another site cannot set on a request to us.
bool WebServer::Impl::authorised(const httplib::Request &req, httplib::Response &res) {
    // The header is looked at first for every method. If it is absent, reads fall back to the
    // cookie and then to the query, while writes go on with an empty token and are refused below.
    std::string given = req.get_header_value(kTokenHeader);
    bool write = req.method != "GET" && req.method != "HEAD";
    bool from_query = false;
    if (given.empty() && !write) {
        given = cookie_value(req, cookie);
        if (given.empty() && req.has_param("token")) {
            given = req.get_param_value("token");
            from_query = true;
        }
    }
    // An empty token is not even compared.
    if (!given.empty() && token_equal(given, token)) {
        // A token that came in the address is moved into a cookie, so the page's scripts, styles
        // and event stream, which are requested without the query, pass as well. HttpOnly hides it
        // from scripts; they get the token for writes from /api/session. Secure is added only
        // under TLS, because browsers may drop such a cookie on plain HTTP.
        if (from_query)
            res.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
                                             (tls ? "; Secure" : ""));
        return true;
    }
    res.status = 401;
    // A write that has the cookie but lacks the header gets its own message, since telling that
    // user to open the start address again would not help.
    std::string reason = given.empty() ? (write && !cookie_value(req, cookie).empty()
                                              ? "a write needs the token in the X-Malvik-Token header"
                                              : "the token is missing: open the address malvik-host printed at start")
                                       : "wrong token";
    // API callers expect JSON; someone opening a page in a browser gets readable text.
    if (req.path.rfind("/api/", 0) == 0) {
        send_error(res, 401, reason);
    } else {
        res.set_content("malvik-host: " + reason + ".\n", "text/plain; charset=utf-8");
    }
    return false;
}

json WebServer::Impl::program_json() const {
    double uptime = std::chrono::duration<double>(Clock::now() - started).count();
    // Needs a swap action. A missing swap_ready counts as ready, so a host without that check
    // still offers the swap.
    bool can_swap = actions.swap && (!actions.swap_ready || actions.swap_ready());
    return {{"library", program.library},
            {"version", program.version},
            {"identity", program.identity},
            {"state_dir", program.state_dir},
            {"variables", list.vars.size()},
            {"traced", debug ? debug->traced().size() : 0},
            {"started_ms", started_ms},
            {"uptime_s", uptime},
            {"can_swap", can_swap},
            {"can_write", bool(actions.write)},
            {"https", tls}};
}

// The index "i" is the position in traced(), and the rows of "values" events refer to it, so a
// client has to fetch this list to make sense of the stream.
json WebServer::Impl::vars_json() const {
    json rows = json::array();
    const std::vector<Traced> &traced = debug->traced();
    std::vector<uint8_t> marks = debug->forced_marks();
    for (size_t i = 0; i < traced.size(); ++i) {
        const Variable &v = *traced[i].var;
        rows.push_back({{"i", i},
                        {"name", v.name},
                        {"short", short_name(v.name)},
                        {"type", v.type_name},
                        {"direction", direction_name(v.direction)},
                        {"forceable", v.type.kind != Kind::Raw},
                        {"numeric", v.type.kind != Kind::Raw && v.type.kind != Kind::String},
                        {"forced", marks[i] != 0}});
    }
    return rows;
}

std::string WebServer::Impl::stats_event() {
    std::lock_guard<std::mutex> lock(stats_mutex);
    Clock::time_point now = Clock::now();
    // Each stream asks about once a second; within 500 ms they get the same text, so the counters
    // are read at most twice a second however many streams are open. The lock is held while
    // building, so simultaneous callers wait for one result.
    if (!stats_text.empty() && now - stats_made < std::chrono::milliseconds(500)) return stats_text;
    json j;
    CycleFigures f = read_cycle_figures(api);
    j["available"] = f.available;
    j["samples"] = debug->samples();
    j["samples_missed"] = debug->missed();
    j["streams"] = streams.load();
    j["uptime_s"] = std::chrono::duration<double>(now - started).count();
    j["can_swap"] = actions.swap && (!actions.swap_ready || actions.swap_ready());  // the button follows the file
    if (f.available) {
        j["cycles"] = f.cycles;
        j["lost"] = f.lost;
        j["overruns"] = f.overruns;
        j["period_ns"] = f.period_ns;
        j["wake"] = {{"count", f.wake.count}, {"p50", f.wake.p50_ns}, {"p99", f.wake.p99_ns}, {"max", f.wake.max_ns}};
        j["exec"] = {{"count", f.exec.count}, {"p50", f.exec.p50_ns}, {"max", f.exec.max_ns}};
        // The histogram is read once more, whole; the figures above come
        // from the same counters a moment earlier.
        auto raw = std::make_unique<malvik_cycle_stats>();
        // Stays an empty array if the read fails, so the field is present whenever figures are
        // available.
        json bars = json::array();
        if (api.cycle_stats_read(raw.get()) == 0)
            for (auto [lo, count] : histogram_bars(raw->wake_latency.histogram, MALVIK_STATS_BUCKETS))
                bars.push_back({lo, count});
        j["wake_histogram"] = bars;
    }
    // An event ends at the blank line and its data must stay on one line. The compact JSON
    // guarantees this, as line breaks inside strings are escaped.
    stats_text = "event: stats\ndata: " + text_of(j) + "\n\n";
    stats_made = now;
    return stats_text;
}

// False means an error answer has already been sent and the handler must simply return. An empty
// body counts as {}, so /api/unforce-all and /api/swap can be posted without one.
bool WebServer::Impl::parse_body(const httplib::Request &req, httplib::Response &res, json *body) {
    if (req.body.empty()) {
        *body = json::object();
        return true;
    }
    try {
        *body = json::parse(req.body);
    } catch (const json::parse_error &e) {
        send_error(res, 400, std::string("malformed JSON: ") + e.what());
        return false;
    }
    // Valid JSON such as 42 or [1] stops here, because the callers look up members by name.
    if (!body->is_object()) {
        send_error(res, 400, "expected a JSON object");
        return false;
    }
    return true;
}

// Goes from name to row in the variable list to position among the traced variables, the index the
// debug thread and the feed use. Each failure sends its own answer and returns -1: 400 for a
// missing name, 404 for an unknown or untraced one.
int WebServer::Impl::traced_index(const json &body, httplib::Response &res) {
    auto name = body.find("name");
    if (name == body.end() || !name->is_string()) {
        send_error(res, 400, "expected \"name\": the variable's name");
        return -1;
    }
    std::string why;
    int row = resolve_name(list, name->get<std::string>(), &why);
    if (row < 0) {
        send_error(res, 404, why);
        return -1;
    }
    int index = traced_of_row[size_t(row)];
    if (index < 0) {
        send_error(res, 404, list.vars[size_t(row)].name + " is not traced by this host (see --trace)");
        return -1;
    }
    return index;
}

// The value must be a JSON string even for numbers ("42", not 42), because it is read as a literal
// of the variable's own type. On success *bytes holds the encoded value; on failure the 400 answer
// is already sent.
bool WebServer::Impl::parse_value(const json &body, int index, std::vector<uint8_t> *bytes, httplib::Response &res) {
    auto value = body.find("value");
    if (value == body.end() || !value->is_string()) {
        send_error(res, 400, "expected \"value\": an IEC literal such as TRUE, 42, T#500ms or 'text'");
        return false;
    }
    const Variable &v = *debug->traced()[size_t(index)].var;
    std::string why;
    if (!parse_literal(v.type, value->get<std::string>(), bytes, &why)) {
        send_error(res, 400, v.type_name + " " + short_name(v.name) + ": " + why);
        return false;
    }
    return true;
}

std::shared_ptr<const WebServer::Impl::Formatted> WebServer::Impl::format(const FeedSample &sample) {
    std::lock_guard<std::mutex> lock(formatted_mutex);
    // The first stream to bring a new sample does the formatting and the others share it. A stream
    // that comes late with an older sample gets the newer result, so the values sent do not go
    // backwards.
    if (formatted && formatted->seq >= sample.seq) return formatted;
    auto f = std::make_shared<Formatted>();
    f->seq = sample.seq;
    f->tick = sample.at.tick;
    f->epoch_ns = sample.at.epoch_ns;
    const std::vector<Traced> &traced = debug->traced();
    // Stops at the shorter of the two lists, so text and number may have fewer entries than there
    // are traced variables.
    for (size_t i = 0; i < traced.size() && i < sample.values.size(); ++i) {
        const TypeInfo &type = traced[i].var->type;
        // text and number grow together and stay parallel. The number is null where a value has no
        // numeric form, which keeps the positions aligned.
        f->text.push_back(format_value(type, sample.values[i]));
        f->number.push_back(type.kind == Kind::String || type.kind == Kind::Raw
                                ? json(nullptr)
                                : json(value_as_number(type, sample.values[i])));
    }
    formatted = f;
    return f;
}

// A sample is sent as it arrives, unless the last event went out less than
// kMinInterval ago: then the stream sleeps through the rest of the interval
// (samples do not wake it), and sends the next sample, fresh, or when none
// comes within a cycle, the newest one that came meanwhile. False when
// there is none to send (a timeout, or the server stops).
bool WebServer::Impl::next_sample(StreamState &s, FeedSample *sample) {
    // The earliest moment the next values event may go out. Since s.sent moves only when an event
    // is sent, a change after a quiet spell is not held back.
    Clock::time_point open = s.sent + kMinInterval;
    if (!s.first && Clock::now() < open) std::this_thread::sleep_until(open);
    // Checked again because the server may have begun to stop during the sleep.
    if (stopping.load()) return false;
    uint64_t newest = feed.latest_seq();
    // Nothing came during the interval, so any newer sample will do. The wait ends after 250 ms
    // even without one, to let the caller send log records and statistics while the PLC is quiet.
    if (s.first || newest == s.seq) return feed.wait_newer(s.seq, std::chrono::milliseconds(250), sample);
    // Samples came during the sleep. If the last one looked at was 40 and the newest is 43, this
    // waits up to a cycle for 44, so that the browser gets a value just made; otherwise 43 is
    // sent.
    if (feed.wait_newer(newest, s.cycle_wait, sample)) return true;
    // wait_newer() returns false for a timeout as well as for a stop; only the timeout may go on
    // to the stored sample.
    if (feed.stopped()) return false;
    *sample = feed.latest();
    return true;
}

// The rows that changed since the stream's last values event (all of them
// in its first), empty when none did.
std::string WebServer::Impl::values_event(StreamState &s, const FeedSample &sample) {
    // Noted even if no row turns out to have changed, so the same sample is not looked at again.
    s.seq = sample.seq;
    std::shared_ptr<const Formatted> f = format(sample);
    // Read anew rather than taken from the cached sample, because forcing can change while the
    // text stays the same.
    std::vector<uint8_t> marks = debug->forced_marks();
    // Sizes the comparison state from the first sample. Later calls index it by the current row
    // count, so the set of traced rows must not grow during a stream.
    if (s.first) {
        s.text.assign(f->text.size(), std::string());
        s.marks.assign(f->text.size(), 2);
    }
    json changed = json::array();
    for (size_t i = 0; i < f->text.size() && i < marks.size(); ++i) {
        if (!s.first && f->text[i] == s.text[i] && marks[i] == s.marks[i]) continue;
        // Sent as a short array, [index, text, number or null, forced], instead of named members,
        // to keep frequent events small.
        changed.push_back({i, f->text[i], f->number[i], marks[i] != 0});
        s.text[i] = f->text[i];
        s.marks[i] = marks[i];
    }
    if (changed.empty()) return std::string();
    // Reached only when something is sent: an unchanged sample neither starts a new interval nor
    // ends the stream's "first" state.
    s.sent = Clock::now();
    s.first = false;
    return "event: values\ndata: " + text_of(json{{"tick", f->tick}, {"t_ns", f->epoch_ns}, {"c", changed}}) + "\n\n";
}

// The log records the stream has not sent yet, empty when there are none.
std::string WebServer::Impl::log_event(StreamState &s) {
    uint64_t next = 0;
    std::vector<FeedLogRecord> records = feed.log_after(s.log_seq, &next);
    // Moves past everything numbered so far. A new stream starts from 0 and so receives the whole
    // kept log in its first event.
    s.log_seq = next;
    if (records.empty()) return std::string();
    json rows = json::array();
    for (const FeedLogRecord &r : records)
        rows.push_back({{"seq", r.seq},
                        {"level", r.level},
                        {"index", r.index},
                        {"tick", r.tick},
                        {"time_ms", r.time_ms},
                        {"lost", r.lost},
                        {"message", r.message}});
    return "event: log\ndata: " + text_of(json{{"records", rows}}) + "\n\n";
}

// One browser's event stream: "values" at most once per kMinInterval,
// "stats" about once a second, "log" with new records; a comment line keeps
// an idle connection open.
void WebServer::Impl::stream(httplib::Response &res) {
    // Counts itself before comparing, so two requests arriving together cannot both take the last
    // place. A refused one takes its count back.
    if (streams.fetch_add(1) >= kMaxStreams) {
        streams.fetch_sub(1);
        send_error(res, 503, "too many event streams open (" + std::to_string(kMaxStreams) + ")");
        return;
    }
    // Shared with the provider below, which the library keeps and calls after this function has
    // returned.
    auto state = std::make_shared<StreamState>();
    // How long a fresh sample is waited for after the interval: a cycle, at
    // least 1 ms, at most a second.
    state->cycle_wait =
        std::chrono::milliseconds(std::clamp<int64_t>(int64_t(*api.ticktime_ns / 1000000) + 1, 1, 1000));
    // Asks a reverse proxy that knows this header to pass events on at once instead of collecting
    // them in a buffer.
    res.set_header("X-Accel-Buffering", "no");
    // The library calls the provider repeatedly, each call sending at most one batch of events,
    // until it returns false. The second callback then runs once and frees the stream's place.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, state](size_t, httplib::DataSink &sink) {
            StreamState &s = *state;
            if (stopping.load()) return false;
            std::string out;
            FeedSample sample;
            // This call also paces the loop: it sleeps or waits when there is nothing new, so
            // returning empty-handed does not spin.
            if (next_sample(s, &sample)) out += values_event(s, sample);
            out += log_event(s);
            Clock::time_point now = Clock::now();
            if (now >= s.stats_due) {
                out += stats_event();
                s.stats_due = now + std::chrono::seconds(1);
            }
            if (out.empty() && now - s.last_write > std::chrono::seconds(15)) out = ": idle\n\n";
            // True without writing keeps the connection open and has the provider called again.
            if (out.empty()) return true;
            s.last_write = now;
            // A failed write, such as after the browser has closed the page, returns false and so
            // ends the stream.
            return sink.write(out.data(), out.size());
        },
        [this](bool) { streams.fetch_sub(1); });
}

void WebServer::Impl::routes() {
    httplib::Server &svr = *server;
    // Runs before any route is matched, so the page's files and unknown paths need the token as
    // well. "Handled" sends the answer as it stands; "Unhandled" goes on to the routes.
    svr.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // Set first, so refusals carry these headers too.
        common_headers(res);
        if (stopping.load()) {
            send_error(res, 503, "malvik-host is stopping");
            return httplib::Server::HandlerResponse::Handled;
        }
        return authorised(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
    });
    // The library calls this for error statuses. The explicit type picks the overload whose
    // handler returns a result.
    svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request &req, httplib::Response &res) {
        // A body means a handler has already given its reason, which must not be replaced by the
        // general text.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string reason = res.status == 404   ? "no such page or API: " + req.path
                             : res.status == 413 ? "the request body is larger than " + std::to_string(kMaxBody) + " bytes"
                             : res.status == 400 ? "malformed request"
                                                 : "request failed";
        send_error(res, res.status, reason);
        return httplib::Server::HandlerResponse::Handled;
    }));
    for (const WebAsset &asset : web_assets()) {
        std::string path = asset.path;
        // Refers to the asset rather than copying it, so the list from web_assets() has to live as
        // long as the server.
        auto handler = [&asset](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(asset.data), asset.size, asset.type);
        };
        svr.Get(path, handler);
        if (path == "/index.html") svr.Get("/", handler);
    }
    // Gives the page's script the token it must put in the header of its writes, as it cannot read
    // the HttpOnly cookie. The request itself has already passed the token check.
    svr.Get("/api/session", [this](const httplib::Request &, httplib::Response &res) {
        send_json(res, 200, json{{"token", token}});
    });
    svr.Get("/api/program", [this](const httplib::Request &, httplib::Response &res) {
        send_json(res, 200, program_json());
    });
    svr.Get("/api/vars", [this](const httplib::Request &, httplib::Response &res) {
        send_json(res, 200, vars_json());
    });
    // GET /api/history?name=N: the row's recent changes for the trend,
    // {"t_ns": [...], "y": [...]}.
    svr.Get("/api/history", [this](const httplib::Request &req, httplib::Response &res) {
        // Wraps the query parameter as a body so that the lookup and its error answers are the
        // same as for the POST routes. Without the parameter, the empty object leads to the 400
        // answer.
        int index = traced_index(req.has_param("name") ? json{{"name", req.get_param_value("name")}} : json::object(), res);
        if (index < 0) return;
        json t = json::array(), y = json::array();
        for (const FeedPoint &p : feed.history(size_t(index))) {
            t.push_back(p.epoch_ns);
            y.push_back(p.value);
        }
        send_json(res, 200, json{{"t_ns", t}, {"y", y}});
    });
    svr.Get("/api/events", [this](const httplib::Request &, httplib::Response &res) { stream(res); });
    // Each check sends its own error, so the handler just returns when one fails, and nothing is
    // forced unless the name and the value are both good.
    svr.Post("/api/force", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        std::vector<uint8_t> bytes;
        if (!parse_body(req, res, &body)) return;
        int index = traced_index(body, res);
        if (index < 0 || !parse_value(body, index, &bytes, res)) return;
        debug->force(size_t(index), bytes);
        send_json(res, 200, json{{"ok", true}});
    });
    svr.Post("/api/unforce", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        if (!parse_body(req, res, &body)) return;
        int index = traced_index(body, res);
        if (index < 0) return;
        debug->unforce(size_t(index));
        send_json(res, 200, json{{"ok", true}});
    });
    svr.Post("/api/unforce-all", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        // The members are ignored, but a malformed body is still refused with 400 before any force
        // is lifted.
        if (!parse_body(req, res, &body)) return;
        debug->unforce_all();
        send_json(res, 200, json{{"ok", true}});
    });
    svr.Post("/api/write", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        std::vector<uint8_t> bytes;
        if (!parse_body(req, res, &body)) return;
        int index = traced_index(body, res);
        if (index < 0 || !parse_value(body, index, &bytes, res)) return;
        // Comes after the checks of name and value, so a bad request gets its 400 or 404 even in a
        // host that cannot write.
        if (!actions.write) {
            send_error(res, 501, "writing a value once is not available in this host; force it instead");
            return;
        }
        std::string why;
        // 409 tells a refusal by the running host, with its reason, from a request that was wrong
        // in itself.
        if (!actions.write(size_t(index), bytes, &why)) return send_error(res, 409, why);
        send_json(res, 200, json{{"ok", true}});
    });
    svr.Post("/api/swap", [this](const httplib::Request &req, httplib::Response &res) {
        json body;
        if (!parse_body(req, res, &body)) return;
        if (!actions.swap) {
            send_error(res, 501, "program swap is not available in this host");
            return;
        }
        // Filled by the action in both cases: the reason in a 409 answer, or the text sent along
        // with success.
        std::string message;
        if (!actions.swap(&message)) return send_error(res, 409, message);
        send_json(res, 200, json{{"ok", true}, {"message", message}});
    });
}

bool WebServer::available(std::string *) { return true; }

WebServer::WebServer(const PlcApi &api, const VarList &list, WebProgram program, WebActions actions)
    : impl_(std::make_unique<Impl>(api, list, std::move(program), std::move(actions))) {}

// Stops before joining: the server thread would otherwise not return, and destroying a thread
// object that is still joinable ends the process.
WebServer::~WebServer() {
    request_stop();
    join();
}

// Checks the settings and binds the port but answers no requests yet, so a port in use is reported
// at startup. *bad_input tells the caller whether the options themselves are wrong (true) or the
// certificate or port failed (false).
bool WebServer::listen(const WebSettings &settings, std::string *error, bool *bad_input) {
    Impl &m = *impl_;
    uint16_t port = 0;
    *bad_input = true;
    if (!parse_web_endpoint(settings.endpoint, &m.address, &port, error)) return false;
    // True when exactly one of the two is given; both or neither is fine.
    if (settings.cert.empty() != settings.key.empty()) {
        *error = "--http-cert and --http-key go together";
        return false;
    }
    *bad_input = false;
    m.token = settings.token;
    if (!settings.cert.empty()) {
        // The constructor loads the files, and is_valid() tells whether that worked. The server is
        // kept in m.server only after the check.
        auto tls = std::make_unique<httplib::SSLServer>(settings.cert.c_str(), settings.key.c_str());
        if (!tls->is_valid()) {
            *error = "--http-cert " + settings.cert + " / --http-key " + settings.key +
                     ": cannot load the certificate and its key (PEM files, the key matching the certificate)";
            return false;
        }
        m.server = std::move(tls);
        m.tls = true;
    } else {
        m.server = std::make_unique<httplib::Server>();
    }
    // One pool thread per open connection: room for every stream and a
    // few requests beside them.
    m.server->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 16); };
    m.server->set_payload_max_length(kMaxBody);
    // Short limits in seconds: an idle or stalled connection occupies a pool thread, and would
    // also delay join().
    m.server->set_keep_alive_timeout(2);
    m.server->set_read_timeout(5);
    m.server->set_write_timeout(5);
    // Port 0 has the system choose and returns the port chosen; a fixed port only reports success
    // or failure. Both end as a port number, or -1 on failure.
    int bound = port == 0 ? m.server->bind_to_any_port(m.address) : (m.server->bind_to_port(m.address, port) ? port : -1);
    if (bound <= 0) {
        *error = "--http " + settings.endpoint + ": cannot listen on " + m.address + ":" + std::to_string(port) +
                 " (in use, or a privileged port)";
        return false;
    }
    m.port = bound;
    // Has to follow the bind, because with port 0 the number is not known earlier. Bound to 8080,
    // the name is malvik_token_8080.
    m.cookie = "malvik_token_" + std::to_string(bound);
    m.routes();
    return true;
}

// Call once the debug thread's traced list is final and before serve(). The map and the types are
// built from that list here and are not refreshed. The debug thread must outlive the server.
void WebServer::attach(DebugThread &debug) {
    Impl &m = *impl_;
    m.debug = &debug;
    m.traced_of_row.assign(m.list.vars.size(), -1);
    // Inverts the list: if the traced variables are rows 4 and 9, then entry 4 becomes 0, entry 9
    // becomes 1 and the rest stay -1.
    for (size_t i = 0; i < debug.traced().size(); ++i) m.traced_of_row[size_t(debug.traced()[i].var->row)] = int(i);
    std::vector<TypeInfo> types;
    for (const Traced &t : debug.traced()) types.push_back(t.var->type);
    m.feed.set_types(std::move(types));
    // Last, so that the feed knows the types before the first sample can arrive.
    debug.add_listener(&m.feed);
}

LogSink &WebServer::log_sink() { return impl_->feed; }

// Returns at once; requests are handled on the new thread and its pool. Needs a successful
// listen() first, since the thread uses the server object and the bound socket. Uptime counts from
// here.
void WebServer::serve() {
    Impl &m = *impl_;
    m.started = Clock::now();
    m.started_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    m.thread = std::thread([&m] {
        lower_host_thread();  // the server's pool threads, started here, inherit it
        m.server->listen_after_bind();
        m.listen_ended.store(true);
    });
}

std::string WebServer::url() const {
    const Impl &m = *impl_;
    std::string host = m.address;
    // A wildcard address means every interface and cannot be opened in a browser, so the machine's
    // name is shown instead, or localhost if it has none.
    if (host == "0.0.0.0" || host == "::") {
        char name[256] = {};
        // One byte less than the array is offered, so the name stays terminated even when it is
        // cut.
        host = gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
    } else if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return std::string(m.tls ? "https" : "http") + "://" + host + ":" + std::to_string(m.port) + "/";
}

bool WebServer::loopback() const { return is_loopback(impl_->address); }
bool WebServer::https() const { return impl_->tls; }
int WebServer::streams() const { return impl_->streams.load(); }

// Only asks for the end; join() waits for it. The flag comes first, so streams woken by
// feed.stop() see it and finish, and new requests get 503. The destructor calls this again after
// an explicit stop.
void WebServer::request_stop() {
    Impl &m = *impl_;
    m.stopping.store(true);
    m.feed.stop();
    // There is no server if listen() was not called or failed before creating one.
    if (!m.server) return;
    // A stop before the server loop runs would be missed: wait for it
    // (briefly) to have begun.
    for (int i = 0; i < 400 && m.thread.joinable() && !m.server->is_running() && !m.listen_ended.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above lasts at most 400 * 5 ms = 2 s and is skipped when serve() has started no
    // thread.
    m.server->stop();
}

// Does nothing without a running thread, so it may be called twice. Call request_stop() first, or
// this blocks for as long as the server runs.
void WebServer::join() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

#endif

}  // namespace host
