// The Modbus TCP server of malvik-host (libmodbus): an accepting thread and
// one thread per client connection. Reads answer from the debug thread's
// newest sample; writes of coils and holding registers force the mapped
// variable through the debug thread, the same way --force does. The PLC
// thread never waits on any of it: the server only reads the host's copy
// of the last sample and registers forces, which the library takes without
// a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plc/debug_thread.h"
#include "modbus/modbus_map.h"
#include "modbus/modbus_stats.h"
#include "plc/varlist.h"

namespace host {

class ModbusServer {
public:
    // Connections beyond this many are closed as soon as they are accepted.
    static constexpr int kDefaultMaxClients = 64;
    // A client that sends nothing for this long is disconnected.
    static constexpr int kIdleTimeoutS = 60;

    // False, with the reason, when this build has no server.
    static bool available(std::string *why);

    // map entries refer to list.vars.
    ModbusServer(const VarList &list, const ModbusMap &map, int max_clients = kDefaultMaxClients);
    ~ModbusServer();
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Binds "[ADDRESS:]PORT" (address 127.0.0.1 when left out; port 0
    // picks a free one), before the PLC starts. False with a message.
    bool listen(const std::string &where, std::string *error);
    // Starts accepting clients, once the debug thread runs; every mapped
    // variable must be among debug.traced() (trace_mapped).
    void serve(DebugThread &debug);
    // A program swap: pause() makes every request answer SERVER DEVICE BUSY
    // (after the ones under way), keeping the connections; resume() serves
    // the map and variable list given at construction, whose contents the
    // swap replaced meanwhile, from the new program's debug thread.
    void pause();
    void resume(DebugThread &debug);
    // The bound address and port, such as 127.0.0.1:1502.
    std::string endpoint() const;
    // Only this machine can connect (a loopback address is bound).
    bool loopback() const;
    // The lifecycle of every host thread: serve (the start), request_stop
    // (no new client, no further request), join (closes every connection
    // and joins every thread of the server).
    void request_stop();
    void join();
    ModbusStats stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Adds the variables the map uses to the traced ones, keeping row order.
void trace_mapped(const ModbusMap &map, const VarList &list, std::vector<Traced> *traced);

// Splits "[ADDRESS:]PORT" ("1502", "0.0.0.0:1502", "[::1]:1502"); false
// with a message when the port is not a number from 0 to 65535.
bool parse_modbus_endpoint(const std::string &where, std::string *address, uint16_t *port, std::string *error);

}  // namespace host
