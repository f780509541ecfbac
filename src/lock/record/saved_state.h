#pragma once
// The record of this process's lock, taken from the saved slots
// (lock/record/saved_values.h): the value the settings code and KDE's holds hand to
// lock/record/recovery_file.h.
#include "lock/record/recovery_record.h"

namespace brixel::lock {

// Any thread. One consistent copy of every slot, as the record of this process (its
// pid): every slot's lock is held at once, taken without deadlock whatever order
// another thread uses.
recovery_record::State saved_state();

}  // namespace brixel::lock
