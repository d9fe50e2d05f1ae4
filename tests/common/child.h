// Tests that need a second process run a child function of the test binary itself:
//
//   QK_TEST_CHILD(holds_mutex) {        // argc/argv: the arguments after the child's name
//     ...
//     return 0;                         // the child's exit code
//   }
//   EXPECT_EQ(QkRunChild("holds_mutex", {"arg"}), 0);
//
// The child is "<test binary> --qk-child NAME args...", started without a shell.
#pragma once

#include <string>
#include <vector>

using QkChildMain = int (*)(int argc, char** argv);

struct QkChildRegistration {
  QkChildRegistration(const char* name, QkChildMain main);
};

#define QK_TEST_CHILD(name)                                                                    \
  static int QkChildMain_##name(int argc, char** argv);                                        \
  static const QkChildRegistration qk_child_registration_##name(#name, QkChildMain_##name);    \
  static int QkChildMain_##name([[maybe_unused]] int argc, [[maybe_unused]] char** argv)

// Starts the child; its process id, or -1.
int QkSpawnChild(const std::string& name, const std::vector<std::string>& args);
// Waits for a child of QkSpawnChild: its exit code (128 + signal when a signal ended it), or -1
// on error or when it still ran after timeoutMs (it is then killed).
int QkWaitChild(int pid, int timeoutMs = 60000);
// Starts the child as a copy of this process (fork, no new program): its process id, or -1. For
// children started by the hundred, where a new program's start-up (several hundred milliseconds
// under the sanitizers) would be most of the test's time. The copy has this process's state and
// only the calling thread: use it where the test has started no other thread, and where the child
// needs nothing a fresh process would have. The child ends with _exit and the child function's
// result; QkWaitChild waits for it.
int QkForkChild(const std::string& name, const std::vector<std::string>& args);
// Starts the child and waits for it.
int QkRunChild(const std::string& name, const std::vector<std::string>& args, int timeoutMs = 60000);
