#pragma once
// The shell's names for the RAII owners of GLib objects. Main thread only, like
// everything GTK.
#include "common/glib_ptr.h"
#include "common/gobject_ptr.h"

namespace brixel::shell {

using brixel::adopt;
using brixel::GCharPtr;
using brixel::GErrorPtr;
using brixel::GObjectPtr;
using brixel::GObjectUnref;

}  // namespace brixel::shell
