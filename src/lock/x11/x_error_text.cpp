/*
 * Turns the numeric codes XCB reports into words for log lines. The three functions share no state
 * and do not call one another: one takes a connection's error state, one an error the server sent
 * for a request, one the status in a grab reply. A number without a known name is still written in
 * decimal, so the log keeps it.
 */
#include "lock/x11/x_error_text.h"

#include <iterator>

namespace brixel::lock {

std::string connection_error_text(int code) {
  switch (code) {
    case 0:
      return "no error";
    case XCB_CONN_ERROR:
      return "connection error (socket, pipe or stream failure)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "cannot parse display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      return "connection error " + std::to_string(code);
  }
}

std::string protocol_error_text(const xcb_generic_error_t& error) {
  // Indexed by error code, so the order is the core protocol's numbering: 10 gives "BadAccess".
  // Inserting or moving an entry would misname those after it.
  static constexpr const char* kNames[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  // The bound check matters: extension errors start at 128, far past the last entry, 17, so 129
  // becomes "error 129".
  const std::string name = error.error_code < std::size(kNames)
                               ? kNames[error.error_code]
                               : "error " + std::to_string(error.error_code);
  return name + " (major opcode " + std::to_string(error.major_code) + ", minor opcode " +
         std::to_string(error.minor_code) + ")";
}

std::string grab_status_name(std::uint8_t status) {
  switch (status) {
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
      return "ALREADY_GRABBED";
    case XCB_GRAB_STATUS_INVALID_TIME:
      return "INVALID_TIME";
    case XCB_GRAB_STATUS_NOT_VIEWABLE:
      return "NOT_VIEWABLE";
    case XCB_GRAB_STATUS_FROZEN:
      return "FROZEN";
    // Success has no case of its own and reads "0".
    default:
      return std::to_string(status);
  }
}

}  // namespace brixel::lock
