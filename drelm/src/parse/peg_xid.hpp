// Unicode identifier classes used by the grammar's XID_START and XID_CONTINUE matchers.
// The tables are generated into peg_xid_tables.cpp (see tools/unicode/); every rule of the
// grammar uses the same version.
#pragma once

namespace drelm::parse {

// The Unicode version the tables were generated from, such as "17.0.0".
extern const char* const XID_UNICODE_VERSION;

// True when `c` has the XID_Start property.
bool is_xid_start(char32_t c);

// True when `c` has the XID_Continue property (XID_Start, digits, marks, connectors...).
bool is_xid_continue(char32_t c);

}  // namespace drelm::parse
