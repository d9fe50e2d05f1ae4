/* A stand-in for an application that a project link starts: it writes its argument vector
   (/proc/self/cmdline, NUL-separated) to the file named by QK_FAKEAPP_OUT, complete or not at all. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  const char* out = getenv("QK_FAKEAPP_OUT");
  if (!out) return 2;
  char buffer[65536];
  FILE* in = fopen("/proc/self/cmdline", "rb");
  if (!in) return 3;
  size_t n = fread(buffer, 1, sizeof buffer, in);
  fclose(in);
  char temp[4096];
  snprintf(temp, sizeof temp, "%s.part", out);
  FILE* f = fopen(temp, "wb");
  if (!f) return 4;
  fwrite(buffer, 1, n, f);
  if (fclose(f) != 0) return 5;
  return rename(temp, out) == 0 ? 0 : 6;
}
