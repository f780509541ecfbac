#pragma once
// Start-up marks for the benchmark build (configured with -DBRIXEL_STARTUP_TRACE=ON):
// each is one line on standard error, "[trace] NAME EPOCH_US", read by
// bench/trace_startup.py. In every other build a mark compiles to nothing.
// Any thread.

namespace brixel::trace {

#ifdef BRIXEL_STARTUP_TRACE
inline constexpr bool kEnabled = true;
void mark(const char* name);
// A mark taken elsewhere (the page's own clock), already in microseconds since the epoch.
void mark_at(const char* name, double epoch_us);
#else
inline constexpr bool kEnabled = false;
inline void mark(const char* /*name*/) {}
inline void mark_at(const char* /*name*/, double /*epoch_us*/) {}
#endif

}  // namespace brixel::trace
