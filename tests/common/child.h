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
// Starts the child and waits for it.
int QkRunChild(const std::string& name, const std::vector<std::string>& args, int timeoutMs = 60000);
