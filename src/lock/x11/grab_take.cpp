/*
 * Sorts each grab attempt into held, busy or refused and retries only the busy ones until a
 * deadline. Successes are recorded in GrabResources, and its held list, compared with a fresh
 * device query, tells which masters are still missing. grab_every_master repeats query and grab
 * until none is missing, or gives back everything held.
 */
#include "lock/x11/grab_take.h"

#include <xcb/xinput.h>

#include <thread>

#include "common/log_line.h"
#include "lock/x11/x_error_text.h"
#include "lock/x11/xcb_owners.h"

namespace brixel::lock {
namespace {

// Statuses that another client's grab, or a freeze, causes: worth another try.
bool passing_refusal(std::uint8_t status) {
  return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

std::vector<Device> masters_not_held(const GrabResources& grab,
                                     const std::vector<Device>& devices) {
  std::vector<Device> masters;
  for (const Device& d : devices) {
    if (d.master() && grab.takes(d) && !grab.holds(d.id)) masters.push_back(d);
  }
  return masters;
}

}  // namespace

void OnceLog::line(const std::string& text) {
  // insert reports true only for text not seen before, so a repeated refusal with the same wording
  // stays silent.
  if (written_.insert(text).second) log_line(text);
}

GrabOutcome grab_device(GrabResources& grab, xcb_window_t root, const Device& device, OnceLog& log,
                        bool announce) {
  xcb_connection_t* c = grab.connection();
  const std::string id = std::to_string(device.id);
  // Both modes are asynchronous, so events keep flowing without the grab having to allow them one
  // by one. The 1 is the mask's length in 32-bit words.
  const auto cookie = xcb_input_xi_grab_device(
      c, root, XCB_CURRENT_TIME, grab.cursor(), device.id, XCB_INPUT_GRAB_MODE_22_ASYNC,
      XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &kGrabMask);
  if (grab.failed()) {
    log.line("XIGrabDevice id=" + id + " send err: " + grab.error_text());
    return GrabOutcome::refused;
  }
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_grab_device_reply_t> reply(
      xcb_input_xi_grab_device_reply(c, cookie, &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    log.line("XIGrabDevice id=" + id +
             " reply err: " + (error ? protocol_error_text(*error) : grab.error_text()));
    return GrabOutcome::refused;
  }
  if (reply->status != XCB_GRAB_STATUS_SUCCESS) {
    log.line("XIGrabDevice id=" + id + " status: " + grab_status_name(reply->status));
    return passing_refusal(reply->status) ? GrabOutcome::busy : GrabOutcome::refused;
  }
  if (announce) log.line("XIGrabDevice OK id=" + id + " (" + device_type_name(device.type) + ")");
  // Recorded only after the server confirmed the grab, because release_all ungrabs whatever is in
  // the held list.
  grab.add_device(device);
  return GrabOutcome::held;
}

void grab_patiently(GrabResources& grab, xcb_window_t root, std::vector<Device> devices,
                    OnceLog& log, bool announce, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::vector<Device> busy;
    for (const Device& device : devices) {
      // A refused device is dropped without a result; callers learn of it by asking whether the
      // grab holds it.
      if (grab_device(grab, root, device, log, announce) == GrabOutcome::busy)
        busy.push_back(device);
    }
    // The deadline is tested after a round, so each device gets at least one try even when the
    // deadline has already passed.
    if (busy.empty() || grab.failed() || std::chrono::steady_clock::now() >= deadline) return;
    devices = std::move(busy);
    std::this_thread::sleep_for(kGrabRetryEvery);
  }
}

std::optional<std::vector<Device>> grab_every_master(GrabResources& grab, xcb_window_t root,
                                                     OnceLog& log, bool lock) {
  // One deadline covers all rounds: a master that turns up after 700 ms has about 300 ms of
  // retries left.
  const auto deadline = std::chrono::steady_clock::now() + kGrabPatience;
  std::vector<Device> devices = query_devices(grab.connection(), /*report=*/true);
  std::vector<Device> missing = masters_not_held(grab, devices);
  // A master pair added in the same moment (and perhaps grabbed by its maker) is
  // one of the masters too: the query runs again until it shows none not held.
  while (!missing.empty() && !grab.failed()) {
    grab_patiently(grab, root, missing, log, /*announce=*/lock, deadline);
    // A master still not held here was refused or outlasted the deadline, so another query would
    // only repeat the failure.
    if (!masters_not_held(grab, missing).empty()) break;
    devices = query_devices(grab.connection(), /*report=*/true);
    missing = masters_not_held(grab, devices);
  }
  // A failed query returns an empty list, which also leaves nothing missing. Without this test,
  // holding no device at all would pass as success.
  const bool none = grab.held().empty() && missing.empty();
  if (missing.empty() && !none && !grab.failed()) return devices;
  std::string names;
  // The names are gathered before release_all empties the held list. With 2 and 3 missing and 2
  // since taken, only 3 is named; afterwards both would be.
  for (const Device& master : masters_not_held(grab, missing)) {
    names += (names.empty() ? "" : ", ") + master.name();
  }
  grab.release_all();
  round_trip(grab.connection());  // the devices are free again before the refusal
  if (lock) log_line("XI2 grab failed; aborting lock");
  if (!names.empty()) log_line("XI2 grab could not take " + names);
  return std::nullopt;
}

}  // namespace brixel::lock
