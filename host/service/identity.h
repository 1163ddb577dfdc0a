// The build identity the host passes in PLC_ID, and why retained data is
// refused. By default the identity is a digest of the retained layout (each
// retained row's name, type code and value size, in row order), so a
// rebuild that keeps those rows keeps the retained data and any change of
// them refuses it. Before the start the host reads the retain files the
// way the library will and says why they will be refused. Main thread,
// before startPLC.
#pragma once

#include <string>

#include "plc/plc_api.h"
#include "plc/varlist.h"

namespace host {

// Upper-case hexadecimal SHA-256 of the retained layout. Empty when the
// variable list does not say which rows are retained (its older
// five-column form).
std::string layout_identity(const VarList &list);

// Total value size of the retained rows of the list.
uint32_t retained_size(const VarList &list);

// What the library will find in the working directory's retain files.
struct RetainCheck {
    bool any_file = false;  // a retain file exists
    bool restored = false;  // a valid file of this identity will be restored
    // Why each refused file is refused, such as "retain_buffer_file:
    // identity differs (file 1A2B3C4D..., this build 5E6F7A8B...)"; empty
    // when the data will be restored or there is none.
    std::string reasons;
};

// identity: the hexadecimal text given in PLC_ID; size: the retained size
// of this build. The files are opened as the library opens them (never
// through a link, never blocking, one name only, at most 1 MiB beyond what
// this build needs). A file refused, and one of this identity whose
// retained size differs (it would be read at the wrong places), is moved
// aside to the first free NAME.refused, NAME.refused.1 ... before the
// start, and the reason names where it went; one that cannot be moved
// says so, and what the library will restore.
RetainCheck check_retain_files(const PlcApi &api, const std::string &identity, uint32_t size);

}  // namespace host
