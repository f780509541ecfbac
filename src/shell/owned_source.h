#pragma once
// A main-context source that goes with its owner. Main thread only.
#include <glib.h>

namespace brixel::shell {

// A main-context source removed when its owner goes.
class OwnedSource {
 public:
  OwnedSource() = default;
  OwnedSource(const OwnedSource&) = delete;
  OwnedSource& operator=(const OwnedSource&) = delete;
  ~OwnedSource() { cancel(); }
  void set(guint id) {
    cancel();
    id_ = id;
  }
  void fired() { id_ = 0; }  // the source removed itself
  void cancel() {
    if (id_ != 0) g_source_remove(id_);
    id_ = 0;
  }
  bool active() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

}  // namespace brixel::shell
