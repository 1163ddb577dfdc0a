// The Modbus TCP server of malvik-host.
#include "modbus/modbus_server.h"
#include "service/endpoint.h"
#include "plc/plc_thread.h"

#include <algorithm>
#include <cstdio>

#if MALVIK_HOST_MODBUS
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>
#endif

namespace host {

std::string format_modbus_stats(const ModbusStats &s) {
    char line[200];
    std::snprintf(line, sizeof line, "Modbus %llu clients (%llu served, %llu refused, %llu dropped), %llu requests (%llu exceptions)",
                  static_cast<unsigned long long>(s.clients), static_cast<unsigned long long>(s.accepted),
                  static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.dropped),
                  static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.exceptions));
    return line;
}

bool parse_modbus_endpoint(const std::string &where, std::string *address, uint16_t *port, std::string *error) {
    return parse_endpoint("--modbus", where, address, port, error, "1502 needs no privileges; 0 picks a free one");
}

void trace_mapped(const ModbusMap &map, const VarList &list, std::vector<Traced> *traced) {
    std::vector<int> has(list.vars.size(), 0);
    for (const Traced &t : *traced) has[size_t(t.var->row)] = 1;
    for (const ModbusEntry &e : map.entries) {
        if (has[size_t(e.var)]) continue;
        has[size_t(e.var)] = 1;
        Traced t;
        t.var = &list.vars[size_t(e.var)];
        auto at = std::find_if(traced->begin(), traced->end(), [&](const Traced &x) { return x.var->row > t.var->row; });
        traced->insert(at, t);
    }
}

#if !MALVIK_HOST_MODBUS

struct ModbusServer::Impl {};

bool ModbusServer::available(std::string *why) {
#ifdef _WIN32
    *why = "the Modbus TCP server is not available in the Windows build";
#else
    *why = "this build has no Modbus TCP server (install the Debian package libmodbus-dev and rebuild)";
#endif
    return false;
}
ModbusServer::ModbusServer(const VarList &, const ModbusMap &, int) {}
ModbusServer::~ModbusServer() = default;
bool ModbusServer::listen(const std::string &, std::string *error) { return available(error); }
void ModbusServer::serve(DebugThread &) {}
void ModbusServer::pause() {}
void ModbusServer::resume(DebugThread &) {}
std::string ModbusServer::endpoint() const { return std::string(); }
bool ModbusServer::loopback() const { return true; }
void ModbusServer::request_stop() {}
void ModbusServer::join() {}
ModbusStats ModbusServer::stats() const { return ModbusStats(); }

#else

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// One client connection: its socket, context, thread and the scratch
// tables libmodbus answers from.
struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

struct ModbusServer::Impl {
    const VarList &list;
    const ModbusMap &map;
    DebugThread *debug_ = nullptr;
    int max_clients;
    std::vector<int> traced_index;  // per map entry: its place in the debug thread's values
    // A program swap changes the list, the map and the debug thread under
    // this lock (exclusive, in pause); every request is answered holding it
    // shared. While paused, requests get SERVER DEVICE BUSY; connections
    // stay. layout_generation tells a connection to remake its tables.
    std::shared_mutex binding;
    std::atomic<bool> paused{false};
    uint64_t layout_generation = 0;  // under binding

    // Address range of each table in the map, for the scratch tables.
    int lo[4] = {0, 0, 0, 0};
    int count[4] = {0, 0, 0, 0};
    std::vector<int> slot[4];  // per table and address from lo: the map entry, or -1

    int listen_fd = -1;
    std::string endpoint;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::mutex mutex;  // guards connections
    std::list<Connection> connections;

    std::atomic<uint64_t> clients{0}, accepted{0}, refused{0}, requests{0}, exceptions{0}, dropped{0};

    Impl(const VarList &l, const ModbusMap &m, int max) : list(l), map(m), max_clients(max) { build_layout(); }

    // The address ranges and slots of the map's tables.
    void build_layout() {
        int hi[4] = {-1, -1, -1, -1};
        for (int t = 0; t < 4; ++t) lo[t] = 65536;
        for (const ModbusEntry &e : map.entries) {
            int t = int(e.table);
            lo[t] = std::min(lo[t], int(e.address));
            hi[t] = std::max(hi[t], int(e.address) + e.width() - 1);
        }
        for (int t = 0; t < 4; ++t) {
            if (hi[t] < 0) lo[t] = 0;
            count[t] = hi[t] < 0 ? 0 : hi[t] - lo[t] + 1;
            slot[t].assign(size_t(count[t]), -1);
        }
        for (size_t i = 0; i < map.entries.size(); ++i) {
            const ModbusEntry &e = map.entries[i];
            for (int k = 0; k < e.width(); ++k) slot[int(e.table)][e.address + size_t(k) - size_t(lo[int(e.table)])] = int(i);
        }
    }

    // Each map entry's place among the debug thread's traced values.
    void bind(DebugThread &debug) {
        debug_ = &debug;
        traced_index.clear();
        const auto &traced = debug.traced();
        for (const ModbusEntry &e : map.entries) {
            int at = -1;
            for (size_t i = 0; i < traced.size(); ++i)
                if (traced[i].var == &list.vars[size_t(e.var)]) at = static_cast<int>(i);
            traced_index.push_back(at);  // trace_mapped made sure it is there
        }
    }

    // The map entry that covers an address of a table, or -1.
    int entry_at(ModbusTable t, uint32_t address) const {
        uint32_t at = address - uint32_t(lo[int(t)]);
        return address >= uint32_t(lo[int(t)]) && at < uint32_t(count[int(t)]) ? slot[int(t)][at] : -1;
    }
    // [address, address + quantity) is mapped in the table as whole values
    // (a value of two or four registers is read or written all at once),
    // and writable, when asked; otherwise ILLEGAL DATA ADDRESS.
    bool whole_values(ModbusTable t, uint32_t address, uint32_t quantity, bool write) const {
        for (uint32_t a = address; a < address + quantity;) {
            int i = entry_at(t, a);
            if (i < 0) return false;
            const ModbusEntry &e = map.entries[size_t(i)];
            if (e.address != a || a + uint32_t(e.width()) > address + quantity || (write && e.readonly)) return false;
            a += uint32_t(e.width());
        }
        return true;
    }

    struct Session;
    struct Request;
    void accept_loop();
    void serve(Connection *c);
    int receive(Connection *c, Session &s);
    void answer_read(Session &s, const Request &r);
    void answer_write(Session &s, const Request &r);
    void exception(Session &s, int code);
    bool refresh(Session &s);
    void reap(bool all);
};

namespace {

// Per connection: the newest sample it has seen, refreshed only when the
// debug thread has published a newer one.
struct View {
    uint64_t seen = ~uint64_t(0);
    Snapshot snap;
};

bool supported(int fc) {
    switch (fc) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: return true;
    default: return false;
    }
}

// Reads len bytes, each within timeout_ms of the previous ones.
bool read_exactly(int fd, uint8_t *to, int len, int timeout_ms) {
    while (len > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t got = ::recv(fd, to, size_t(len), 0);
        if (got <= 0) return false;
        to += got;
        len -= int(got);
    }
    return true;
}

}  // namespace

// One connection's libmodbus context, its scratch tables, the newest
// sample it has seen and the request being answered.
struct ModbusServer::Impl::Session {
    int fd = -1;
    modbus_t *ctx = nullptr;
    modbus_mapping_t *tables = nullptr;
    uint64_t layout_generation = 0;  // of the layout the tables were made for
    int header = 0;
    View view;
    std::vector<std::vector<uint8_t>> forces;  // the values of a write, converted before any is forced
    std::vector<int> forced;                   // their map entries
    std::vector<size_t> writes;                // of those, the ones written once: traced indices
    std::vector<const uint8_t *> written;      // and their values
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
};

// The fields of a received frame's PDU.
struct ModbusServer::Impl::Request {
    int n = 0;  // the frame's length
    const uint8_t *pdu = nullptr;
    int pdu_len = 0;
    int fc = 0;
    uint32_t address = 0;
    uint32_t quantity = 0;
};

void ModbusServer::Impl::serve(Connection *c) {
    Session s;
    s.ctx = modbus_new_tcp("127.0.0.1", 0);
    // The scratch tables of the current layout; called holding binding.
    auto make_tables = [this, &s] {
        if (s.tables) modbus_mapping_free(s.tables);
        s.tables = modbus_mapping_new_start_address(
            static_cast<unsigned>(lo[0]), static_cast<unsigned>(count[0]), static_cast<unsigned>(lo[1]),
            static_cast<unsigned>(count[1]), static_cast<unsigned>(lo[2]), static_cast<unsigned>(count[2]),
            static_cast<unsigned>(lo[3]), static_cast<unsigned>(count[3]));
        s.layout_generation = layout_generation;
        s.view = View{};
        return s.tables != nullptr;
    };
    {
        std::shared_lock<std::shared_mutex> lock(binding);
        make_tables();
    }
    if (!s.ctx || !s.tables) {
        if (s.ctx) modbus_free(s.ctx);
        if (s.tables) modbus_mapping_free(s.tables);
        dropped.fetch_add(1);
        c->done.store(true);
        return;
    }
    modbus_set_socket(s.ctx, c->fd);
    s.fd = c->fd;
    modbus_set_indication_timeout(s.ctx, kIdleTimeoutS, 0);
    modbus_set_byte_timeout(s.ctx, 1, 0);  // the rest of a frame once it has begun
    s.header = modbus_get_header_length(s.ctx);

    for (;;) {
        int n = receive(c, s);
        if (n < 0) break;
        requests.fetch_add(1);
        Request r;
        r.n = n;
        r.pdu = s.req + s.header;
        r.pdu_len = n - s.header;
        r.fc = r.pdu[0];
        r.address = r.pdu_len >= 3 ? be16(r.pdu + 1) : 0;
        r.quantity = r.pdu_len >= 5 ? be16(r.pdu + 3) : 0;
        std::shared_lock<std::shared_mutex> lock(binding);
        if (paused.load()) {
            exception(s, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);  // a program swap is under way
            continue;
        }
        if (s.layout_generation != layout_generation && !make_tables()) break;
        switch (r.fc) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS: answer_read(s, r); break;
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: answer_write(s, r); break;
        default: exception(s, MODBUS_EXCEPTION_ILLEGAL_FUNCTION); break;
        }
    }
    if (s.tables) modbus_mapping_free(s.tables);
    modbus_free(s.ctx);  // does not close a socket set from outside
    c->done.store(true);
}

// The next whole frame into s.req: its length, or -1 once the stream is
// lost (the drop counted where it is one).
int ModbusServer::Impl::receive(Connection *c, Session &s) {
    const int header = s.header;
    uint8_t *req = s.req;
    int n;
    do {
        n = modbus_receive(s.ctx, req);
    } while (n == 0);
    if (n < 0) {
        // Closed by the client (or by stop), idle too long, or a frame
        // libmodbus could not read: the stream is lost either way.
        if (errno != ECONNRESET && !stopping.load() && errno != 0) dropped.fetch_add(1);
        return -1;
    }
    // libmodbus sizes a frame by its function code; for a function it
    // does not know it reads the code alone, so the rest that the
    // header announces is read here, to answer ILLEGAL FUNCTION and
    // stay in step with the stream.
    int declared = 6 + be16(req + 4);
    if (n == header + 1 && !supported(req[header]) && declared > n && declared <= MODBUS_TCP_MAX_ADU_LENGTH) {
        if (!read_exactly(c->fd, req + n, declared - n, 1000)) {
            dropped.fetch_add(1);
            return -1;
        }
        n = declared;
    }
    // The header must agree with the frame: protocol 0 and a length
    // that counts exactly the unit id and the PDU received.
    if (n < header + 1 || be16(req + 2) != 0 || declared != n) {
        dropped.fetch_add(1);
        return -1;
    }
    return n;
}

// The exception answer is built here: libmodbus adds 0x80 to the function
// code, which for a request code of 0x80 or above gives a malformed answer
// (0x83 answered as 03 01); the answer's code is the request's with the
// exception bit set, whatever it was.
void ModbusServer::Impl::exception(Session &s, int code) {
    exceptions.fetch_add(1);
    const uint8_t *req = s.req;
    const uint8_t answer[9] = {req[0], req[1], 0, 0, 0, 3, req[6], static_cast<uint8_t>(req[7] | 0x80),
                               static_cast<uint8_t>(code)};
    // A client that does not read its answers gets no more: the stream is
    // lost to it then, as with libmodbus's own replies.
    (void)::send(s.fd, answer, sizeof answer, MSG_NOSIGNAL);
}

// The newest sample into the session's view; false while there is none.
bool ModbusServer::Impl::refresh(Session &s) {
    uint64_t n = debug_->samples();
    if (n != s.view.seen) {
        s.view.snap = debug_->snapshot();
        s.view.seen = n;
    }
    return s.view.snap.valid;
}

void ModbusServer::Impl::answer_read(Session &s, const Request &r) {
    const int fc = r.fc;
    const uint32_t address = r.address, quantity = r.quantity;
    // The value of a map entry in the newest sample.
    auto value_of = [&](int entry) -> const Value & { return s.view.snap.values[size_t(traced_index[size_t(entry)])]; };
    auto type_of = [&](int entry) -> const TypeInfo & { return list.vars[size_t(map.entries[size_t(entry)].var)].type; };
    ModbusTable t = fc == MODBUS_FC_READ_COILS            ? ModbusTable::Coil
                    : fc == MODBUS_FC_READ_DISCRETE_INPUTS ? ModbusTable::DiscreteInput
                    : fc == MODBUS_FC_READ_HOLDING_REGISTERS ? ModbusTable::HoldingRegister
                                                             : ModbusTable::InputRegister;
    uint32_t limit = table_of_bits(t) ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
    if (r.pdu_len != 5 || quantity < 1 || quantity > limit) return exception(s, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    if (!whole_values(t, address, quantity, false)) return exception(s, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    if (!refresh(s)) return exception(s, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);  // no sample yet, just after the start
    modbus_mapping_t *tables = s.tables;
    for (uint32_t a = address; a < address + quantity;) {
        int e = entry_at(t, a);
        const ModbusEntry &entry = map.entries[size_t(e)];
        size_t at = a - uint32_t(lo[int(t)]);
        switch (t) {
        case ModbusTable::Coil: tables->tab_bits[at] = bit_of(value_of(e)); break;
        case ModbusTable::DiscreteInput: tables->tab_input_bits[at] = bit_of(value_of(e)); break;
        case ModbusTable::HoldingRegister:
        case ModbusTable::InputRegister: {
            uint16_t *regs = (t == ModbusTable::HoldingRegister ? tables->tab_registers : tables->tab_input_registers) + at;
            // A value its registers cannot carry is an exception, never a
            // clamped or wrapped number.
            if (!registers_of(entry, type_of(e), value_of(e), regs))
                return exception(s, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            break;
        }
        }
        a += uint32_t(entry.width());
    }
    modbus_reply(s.ctx, s.req, r.n, tables);
}

void ModbusServer::Impl::answer_write(Session &s, const Request &r) {
    const int fc = r.fc, pdu_len = r.pdu_len;
    const uint8_t *pdu = r.pdu;
    const uint32_t address = r.address, quantity = r.quantity;
    auto type_of = [&](int entry) -> const TypeInfo & { return list.vars[size_t(map.entries[size_t(entry)].var)].type; };
    bool bits = fc == MODBUS_FC_WRITE_SINGLE_COIL || fc == MODBUS_FC_WRITE_MULTIPLE_COILS;
    bool single = fc == MODBUS_FC_WRITE_SINGLE_COIL || fc == MODBUS_FC_WRITE_SINGLE_REGISTER;
    ModbusTable t = bits ? ModbusTable::Coil : ModbusTable::HoldingRegister;
    uint32_t qty = single ? 1 : quantity;
    // Quantity, byte count and coil value as the protocol bounds them.
    bool valid;
    if (single) {
        valid = pdu_len == 5 && (!bits || quantity == 0xFF00 || quantity == 0x0000);
    } else {
        uint32_t limit = bits ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
        uint32_t bytes = bits ? (qty + 7) / 8 : 2 * qty;
        valid = pdu_len >= 6 && qty >= 1 && qty <= limit && pdu[5] == bytes && pdu_len == int(6 + bytes);
    }
    if (!valid) return exception(s, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    if (!whole_values(t, address, qty, true)) return exception(s, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    // Every value is converted before any is forced, so a value
    // that does not fit leaves all of them alone.
    std::vector<std::vector<uint8_t>> &forces = s.forces;
    std::vector<int> &forced = s.forced;
    forced.clear();
    uint16_t regs[4];
    for (uint32_t k = 0; k < qty;) {
        int e = entry_at(t, address + k);
        const ModbusEntry &entry = map.entries[size_t(e)];
        if (forces.size() <= forced.size()) forces.emplace_back();
        std::vector<uint8_t> &bytes = forces[forced.size()];
        bool fits;
        if (bits) {
            bool bit = single ? quantity == 0xFF00 : ((pdu[6 + k / 8] >> (k % 8)) & 1) != 0;
            fits = bytes_of_bit(type_of(e), bit, &bytes);
        } else {
            for (int w = 0; w < entry.width(); ++w)
                regs[w] = single ? static_cast<uint16_t>(quantity) : be16(pdu + 6 + 2 * (k + uint32_t(w)));
            fits = bytes_of_registers(entry, type_of(e), regs, &bytes);
        }
        if (!fits) return exception(s, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        forced.push_back(e);
        k += uint32_t(entry.width());
    }
    // Inputs, which the program never writes, are forced, as --force does;
    // any other variable (a setpoint the program may change later) is
    // written once, all of the request's values in the same cycle.
    std::vector<size_t> &writes = s.writes;
    std::vector<const uint8_t *> &written = s.written;
    writes.clear();
    written.clear();
    auto is_input = [&](size_t k) {
        return list.vars[size_t(map.entries[size_t(forced[k])].var)].direction == Direction::Input;
    };
    for (size_t k = 0; k < forced.size(); ++k)
        if (!is_input(k)) {
            writes.push_back(size_t(traced_index[size_t(forced[k])]));
            written.push_back(forces[k].data());
        }
    // The writes first: when they cannot be made, nothing is forced either.
    if (!writes.empty() && !debug_->write_once(writes, written))
        return exception(s, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    for (size_t k = 0; k < forced.size(); ++k)
        if (is_input(k))
            debug_->post_force(size_t(traced_index[size_t(forced[k])]), forces[k].data(), uint32_t(forces[k].size()));
    debug_->apply_posts();
    modbus_reply(s.ctx, s.req, r.n, s.tables);  // the echo; the scratch tables take the values too
}

void ModbusServer::Impl::reap(bool all) {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if (all) ::shutdown(it->fd, SHUT_RDWR);
            if (all || it->done.load()) finished.splice(finished.end(), connections, it);
            it = next;
        }
    }
    for (Connection &c : finished) {
        if (c.thread.joinable()) c.thread.join();
        ::close(c.fd);
        clients.fetch_sub(1);
    }
}

void ModbusServer::Impl::accept_loop() {
    while (!stopping.load()) {
        reap(false);
        pollfd p{listen_fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r <= 0) continue;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (clients.load() >= uint64_t(max_clients)) {
            // Too many: close at once, so the client sees the refusal
            // instead of waiting for an answer that never comes.
            refused.fetch_add(1);
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients.fetch_add(1);
        accepted.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        connections.emplace_back();
        Connection *c = &connections.back();
        c->fd = fd;
        c->thread = std::thread([this, c] { serve(c); });
    }
}

bool ModbusServer::available(std::string *) { return true; }

ModbusServer::ModbusServer(const VarList &list, const ModbusMap &map, int max_clients)
    : impl_(std::make_unique<Impl>(list, map, max_clients)) {}

ModbusServer::~ModbusServer() {
    request_stop();
    join();
}

bool ModbusServer::listen(const std::string &where, std::string *error) {
    std::string address;
    uint16_t port = 0;
    if (!parse_modbus_endpoint(where, &address, &port, error)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        *error = "--modbus " + where + ": " + ::gai_strerror(gai);
        return false;
    }
    int fd = -1;
    int saved = 0;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            saved = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        *error = "--modbus " + where + ": cannot listen: " + std::strerror(saved) +
                 (port < 1024 && saved == EACCES ? " (ports below 1024 need privileges; try 1502)" : "");
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t actual = 0;
    if (bound.ss_family == AF_INET6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&bound);
        ::inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
        actual = ntohs(s6->sin6_port);
        impl_->endpoint = "[" + std::string(text) + "]:" + std::to_string(actual);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&bound);
        ::inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
        actual = ntohs(s4->sin_port);
        impl_->endpoint = std::string(text) + ":" + std::to_string(actual);
    }
    // A client that vanishes must not kill the host with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->listen_fd = fd;
    return true;
}

void ModbusServer::serve(DebugThread &debug) {
    if (impl_->listen_fd < 0 || impl_->acceptor.joinable()) return;
    impl_->bind(debug);
    // The client threads inherit the acceptor's lower priority.
    impl_->acceptor = std::thread([this] {
        lower_host_thread();
        impl_->accept_loop();
    });
}

void ModbusServer::pause() {
    impl_->paused.store(true);
    std::unique_lock<std::shared_mutex> wait_for_requests(impl_->binding);
}

void ModbusServer::resume(DebugThread &debug) {
    {
        std::unique_lock<std::shared_mutex> lock(impl_->binding);
        impl_->build_layout();
        impl_->bind(debug);
        ++impl_->layout_generation;
    }
    impl_->paused.store(false);
}

std::string ModbusServer::endpoint() const { return impl_->endpoint; }

bool ModbusServer::loopback() const {
    return impl_->endpoint.rfind("127.", 0) == 0 || impl_->endpoint.rfind("[::1]:", 0) == 0;
}

void ModbusServer::request_stop() {
    if (impl_->listen_fd >= 0) impl_->stopping.store(true);
}

void ModbusServer::join() {
    if (impl_->listen_fd < 0) return;
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    impl_->reap(true);
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
}

ModbusStats ModbusServer::stats() const {
    ModbusStats s;
    s.clients = impl_->clients.load();
    s.accepted = impl_->accepted.load();
    s.refused = impl_->refused.load();
    s.requests = impl_->requests.load();
    s.exceptions = impl_->exceptions.load();
    s.dropped = impl_->dropped.load();
    return s;
}

#endif

}  // namespace host
