#pragma once
// How X errors read in log lines. Pure; any thread.
#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace brixel::lock {

// The text of a connection's error code (xcb_connection_has_error), "no error" for 0.
std::string connection_error_text(int code);

// "BadAccess (major opcode 131, minor opcode 51)".
std::string protocol_error_text(const xcb_generic_error_t& error);

// "ALREADY_GRABBED", "FROZEN", ...; any other status in decimal.
std::string grab_status_name(std::uint8_t status);

}  // namespace brixel::lock
