#include "platform/fs/write_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fs/file.h"
#include "platform/fs/folder_handle.h"

namespace garvik::platform::fs {

namespace {

using Question = int (*)(const char* path, int mode);

int system_effective(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); }
int system_real(const char* path, int mode) { return ::access(path, mode); }

std::atomic<Question> effective_question{&system_effective};
std::atomic<Question> real_question{&system_real};

// The errno of the answer, 0 when the folder takes entries.
int ask(const std::atomic<Question>& question, const std::filesystem::path& dir) {
  return question.load()(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// Answers a filter gives in place of the kernel. EPERM is also the kernel's own answer for an immutable folder, so it
// is never taken as a refusal of the question alone: the next form of the question tells.
bool question_refused(int code) { return code == EPERM || code == ENOSYS; }

// What a file system without unnamed files answers O_TMPFILE: no word on whether the folder takes entries.
bool no_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

}  // namespace

std::optional<std::string> folder_write_refusal(const std::filesystem::path& dir) {
  const int effective = ask(effective_question, dir);
  if (effective == 0) return std::nullopt;
  if (!question_refused(effective)) return os_error_text(effective);
  // access() is the older system call, which such filters let through. It judges by the real user and groups, which
  // are the effective ones: no program of ours runs set-id.
  const int real = ask(real_question, dir);
  if (real == 0) return std::nullopt;
  if (!question_refused(real)) return os_error_text(real);
  // Neither form was taken, or the folder is immutable: a file with no name, made there and dropped at once, tells.
  auto folder = FolderHandle::open(dir, false);
  if (!folder) return folder.error().message();
  const int made = try_unnamed_file(*folder);
  if (made == 0) return std::nullopt;
  if (!no_unnamed_files(made)) return os_error_text(made);
  // Nothing here can tell: an EPERM stands, as it may be an immutable folder's; a kernel that takes no question at
  // all leaves it to the job's first write, which names its own error.
  if (real == EPERM) return os_error_text(real);
  return std::nullopt;
}

void set_access_questions(AccessQuestions questions) {
  effective_question.store(questions.effective ? questions.effective : &system_effective);
  real_question.store(questions.real ? questions.real : &system_real);
}

}  // namespace garvik::platform::fs
