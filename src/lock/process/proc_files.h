#pragma once
// What /proc tells about another process: whose it is, what it runs, how it was
// started. For the watcher and the heal, which must not signal a stranger.
#include <sys/types.h>

#include <string>
#include <vector>

namespace brixel::lock::process {

// Any thread. What /proc says about another process; all false / empty when it
// cannot be read (gone, a zombie, another user's and hidden).
bool owned_by_this_user(pid_t pid);
// Its executable is this program's, or one whose file name starts with "brixel".
bool runs_brixel_executable(pid_t pid);
// Its command line, one element per argument.
std::vector<std::string> command_line(pid_t pid);

}  // namespace brixel::lock::process
