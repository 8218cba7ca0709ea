// A process started without some of descriptors 0, 1 and 2 gets /dev/null there, open for reading
// and writing and passed on to the programs it starts, so that nothing it opens later takes their
// place; the ones it was given stay as they were.
#include "common/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/case_name.hpp"

namespace kurlo {
namespace {

struct ClosedCase {
  const char* name;
  std::set<int> closed;
  // Per descriptor 0, 1, 2: 'n' /dev/null, open both ways and inherited; 'g' what it was given.
  const char* seen;
};

class StandardDescriptors : public testing::TestWithParam<ClosedCase> {};

// In a child of its own, which closes the case's descriptors and puts one end of a pipe on the
// others; answers what each descriptor is afterwards, then whether all three were reported open and
// whether the next descriptor opened lies above them ("ny").
std::string run_case(const std::set<int>& closed) {
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) return "no /dev/null";
  int report[2], given[2];
  if (::pipe(report) != 0 || ::pipe(given) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls a child of a threaded process may make, and no number below 3 kept by accident.
    const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    const int mine = ::fcntl(given[0], F_DUPFD_CLOEXEC, 10);
    struct stat theirs {};
    ::fstat(mine, &theirs);
    for (int fd = 0; fd <= 2; ++fd) closed.contains(fd) ? ::close(fd) : ::dup2(mine, fd);
    const bool all = open_standard_descriptors();
    char seen[5] = {'?', '?', '?', all ? 'y' : 'n', 'n'};
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st {};
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags == -1 || (flags & FD_CLOEXEC) || ::fstat(fd, &st) != 0) continue;
      char byte = 0;
      if (S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev && ::write(fd, "x", 1) == 1 &&
          ::read(fd, &byte, 1) == 0)
        seen[fd] = 'n';
      else if (st.st_dev == theirs.st_dev && st.st_ino == theirs.st_ino)
        seen[fd] = 'g';
    }
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (next > 2) seen[4] = 'y';
    (void)::write(out, seen, sizeof seen);
    ::_exit(0);
  }
  for (int fd : {report[1], given[0], given[1]}) ::close(fd);
  std::string seen;
  char buf[16];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seen;
}

TEST_P(StandardDescriptors, ClosedOnesLeadToDevNullAndGivenOnesStay) {
  EXPECT_EQ(run_case(GetParam().closed), std::string(GetParam().seen) + "yy");
}

INSTANTIATE_TEST_SUITE_P(Cases, StandardDescriptors,
                         testing::Values(ClosedCase{"none_closed", {}, "ggg"},
                                         ClosedCase{"input_closed", {0}, "ngg"},
                                         ClosedCase{"output_closed", {1}, "gng"},
                                         ClosedCase{"error_closed", {2}, "ggn"},
                                         ClosedCase{"input_and_error_closed", {0, 2}, "ngn"},
                                         ClosedCase{"all_closed", {0, 1, 2}, "nnn"}),
                         test::CaseName());

}  // namespace
}  // namespace kurlo
