#pragma once
// Other programs, as the lock sees them: starting and reaping them (spawn.h),
// reading settings side by side (concurrent_reads.h) and looking at another process
// through /proc (proc_files.h).
#include "lock/process/concurrent_reads.h"
#include "lock/process/proc_files.h"
#include "lock/process/spawn.h"
