#pragma once
// RAII owners for GLib objects. Any thread may let go of a reference; which thread
// may use the object is the object's own rule (GTK's: the main thread only).
#include <glib-object.h>

#include <memory>

namespace brixel {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Owns one reference to a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" result).
template <typename T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

}  // namespace brixel
