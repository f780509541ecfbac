#pragma once
// Switching GNOME's escape routes off for a lock and back on afterwards, through
// `gsettings`, and holding the power key with `systemd-inhibit`. Called by the lock
// session on the thread that runs the `lock` and `unlock` commands (the main thread).
namespace brixel::lock::settings {

// Suspension steps 1-5: overlay key, the 51 shortcuts, keyboard options, the
// power-key inhibitor, the power-button action. Every value is saved (and recorded
// in the crash-recovery file) before the first setting changes.
void suspend();

// Restore steps 1-5, in the same order as the suspension; each takes its saved
// value out of its slot, leaving it empty.
void restore();

}  // namespace brixel::lock::settings
