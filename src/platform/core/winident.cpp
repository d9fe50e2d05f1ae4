// Process identities: the id and the start time of /proc/<pid>/stat.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/qkplat_internal.h"

namespace qkplat QKPLAT_EXPORT {

uint64_t ProcessStartTime(int32_t pid) {
  if (pid <= 0) return 0;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // "pid (name) state ppid ..." : the name may hold blanks and parentheses, so fields are counted
  // from its last ')'. The state is field 3, the start time field 22.
  char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ') return 0;
  p += 2;
  char state = *p;
  if (state == 'Z' || state == 'X' || state == 'x') return 0;
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (!p) return 0;
    ++p;
  }
  char* end = nullptr;
  unsigned long long start = strtoull(p, &end, 10);
  if (end == p) return 0;
  return start ? uint64_t(start) : 1;  // 0 stands for "not running"
}

uint64_t CurrentProcessStartTime() {
  static const uint64_t start = ProcessStartTime(int32_t(getpid()));
  return start;
}

bool ProcessRunning(int32_t pid, uint64_t startTime) {
  uint64_t now = ProcessStartTime(pid);
  return now != 0 && (startTime == 0 || now == startTime);
}

}  // namespace qkplat
