// Parsing the servers' endpoints: one rule for every option that takes one.
#include "service/endpoint.h"

namespace host {

// Splits the text at its last colon, so a bracketed IPv6 address keeps its own: "[::1]:502" gives
// "::1" and 502, while "8080" alone keeps 127.0.0.1. The outputs are written only after every
// check has passed.
bool parse_endpoint(const std::string &option, const std::string &where, std::string *address, uint16_t *port,
                    std::string *error, const std::string &hint) {
    std::string host = "127.0.0.1", digits = where;
    size_t colon = where.rfind(':');
    if (colon != std::string::npos) {
        host = where.substr(0, colon);
        digits = where.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            *error = option + " " + where + ": expected [ADDRESS:]PORT";
            return false;
        }
    }
    // The limit of five digits keeps std::stoul from overflowing; 99999 passes here and fails the
    // range test below.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    unsigned long value = ok ? std::stoul(digits) : 0;
    if (!ok || value > 65535) {
        *error = option + " " + where + ": the port is a number from 0 to 65535 (" + hint + ")";
        return false;
    }
    *address = host;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace host
