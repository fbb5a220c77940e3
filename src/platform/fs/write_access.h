#pragma once
// Whether this process may make entries in a folder, as the kernel judges a write that creates one (mode bits, a
// read-only mount, an immutable folder), found without leaving anything in the folder.
//
// The question is asked as faccessat(AT_EACCESS), which glibc sends as the newer faccessat2 system call. Seccomp
// filters of older container runtimes refuse calls they do not know with EPERM or ENOSYS rather than answer them,
// which would make every folder look unwritable there; the question is then asked again where it is taken.

#include <filesystem>
#include <optional>
#include <string>

namespace garvik::platform::fs {

// Why this process could not make entries in the folder `dir`, in the system's words ("Permission denied (os error
// 13)"); none when it can.
std::optional<std::string> folder_write_refusal(const std::filesystem::path& dir);

// The two forms of the question as system calls, each answering 0 or -1 with errno set: `effective` is
// faccessat(AT_FDCWD, path, mode, AT_EACCESS), `real` is access(path, mode), the older call. A test seam,
// process-wide, to make the kernel refuse either; a member left null is the system's own. Tests only.
struct AccessQuestions {
  int (*effective)(const char* path, int mode) = nullptr;
  int (*real)(const char* path, int mode) = nullptr;
};
void set_access_questions(AccessQuestions questions);

}  // namespace garvik::platform::fs
