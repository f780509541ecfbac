#pragma once
// The page's side of the start-up marks (common/startup_trace.h): in the benchmark
// build, where the web process is launched, each asset request, the load's steps and
// the page's own performance marks, on the same clock. Nothing in any other build.
// Main thread, before the page loads.
#include <webkit2/webkit2.h>

#include "common/startup_trace.h"

namespace brixel::shell {

#ifdef BRIXEL_STARTUP_TRACE
void trace_page_start(WebKitWebView* view);
void trace_request(const char* path);
#else
inline void trace_page_start(WebKitWebView* /*view*/) {}
inline void trace_request(const char* /*path*/) {}
#endif

}  // namespace brixel::shell
