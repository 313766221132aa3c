#include "tests/support/seccomp_child.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <exception>

namespace testing_support {

int in_filtered_child(std::vector<struct sock_filter> filter, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    struct sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(2);
    // An exception must not leave the child's body: it would carry on with the rest of the
    // parent's tests as a second run of them.
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the child's body threw: %s\n", e.what());
      ::_exit(1);
    } catch (...) {
      std::fprintf(stderr, "the child's body threw\n");
      ::_exit(1);
    }
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<struct sock_filter> refuse_openat2(int error) {
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
}

void with_and_without_openat2(const std::function<void()>& body) {
  {
    SCOPED_TRACE("with openat2");
    body();
  }
  for (const int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(error == ENOSYS ? "openat2 answering ENOSYS" : "openat2 answering EPERM");
    const int status = in_filtered_child(refuse_openat2(error), [&] {
      // Proof that the filter is on: openat2 answers the error without looking at its arguments.
      if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) == 0 || errno != error) ::_exit(3);
      body();
    });
    EXPECT_EQ(status, 0) << "2: no filter, 3: openat2 still answers; 1: see the child's failures";
  }
}

}  // namespace testing_support
