// Runs a piece of a test as an ordinary user. Root ignores file modes and
// may open anything, so what an ordinary user meets can only be seen after
// giving root up; that happens in a forked child, so the test itself keeps
// its rights. Only root can take another user's ids.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace fw::testing {

// The child's exit code when it could not take the user's ids.
inline constexpr int kCouldNotDropRoot = 125;

// Runs `body` in a child with user `uid`, group `gid` and the supplementary
// `groups`, and returns the child's exit code: what `body` returned, or
// kCouldNotDropRoot; -1 if the child did not exit normally. Assertions in
// `body` reach no test result: it says what it found by its return value.
inline int RunAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                     const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(kCouldNotDropRoot);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace fw::testing
