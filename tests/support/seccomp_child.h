#pragma once
// Running a test body in a child process under a seccomp filter: how the tests meet a kernel or a
// sandbox that refuses openat2, on the machine they run on.
#include <linux/filter.h>

#include <functional>
#include <vector>

namespace testing_support {

// Runs `body` in a forked child whose system calls `filter` (a seccomp program) judges, and gives
// the child's exit status: 0 when nothing in `body` failed (its failures are printed by the
// child), 1 when something did, 2 when the filter could not be installed, -1 when the child could
// not be run or waited for.
int in_filtered_child(std::vector<struct sock_filter> filter, const std::function<void()>& body);

// A filter that answers every openat2 with `error` and allows every other call.
std::vector<struct sock_filter> refuse_openat2(int error);

// `body` run as it is, then again in children where openat2 answers ENOSYS (an older kernel) and
// EPERM (a sandbox that filters it): the component-by-component walk must hold to every rule the
// same. Fails the calling test for a child that failed.
void with_and_without_openat2(const std::function<void()>& body);

}  // namespace testing_support
