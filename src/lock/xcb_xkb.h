#pragma once
// The XCB binding of the X keyboard extension. Its header names a struct member
// `explicit`, which C++ reserves, so the word is renamed while it is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
