#pragma once
// An Xvfb display of the test's own: started on a free display number that the
// server picks itself (-displayfd), so tests running in parallel never meet.
// DISPLAY names it while it runs. Main thread of the test.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace brixel::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of `geometry` (WIDTHxHEIGHTxDEPTH) and waits until
  // it accepts clients. On failure started() is false and error() says why.
  explicit Xvfb(const std::string& geometry = "640x480x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool started() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

  // Ends the server and waits for it; the display is gone afterwards.
  void stop();

 private:
  struct Unref {
    void operator()(GSubprocess* process) const { g_object_unref(process); }
  };
  std::unique_ptr<GSubprocess, Unref> server_;
  std::string display_;
  std::string error_;
};

}  // namespace brixel::testing
