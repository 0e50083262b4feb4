#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace selvex {

namespace {

// After a system call was interrupted by a signal: true when the caller's
// hook asks to end the load. Without a hook the call is retried, as before
// any signal handling existed.
bool stop_after_interruption(const InterruptionHook& interrupted) {
  return interrupted && interrupted();
}

// Owns an open descriptor and closes it on every path; a failing close is
// ignored (the document is already read or the read already failed).
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, const InterruptionHook& interrupted) : fd_(fd), interrupted_(interrupted) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::close(fd_); }

  Result<size_t, std::string> read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return size_t(got);
      if (errno != EINTR) return make_err(os_error_text(errno));
      if (stop_after_interruption(interrupted_)) {
        // The reader stops at an error; its text is never shown, since the
        // load ends as interrupted instead.
        stopped_ = true;
        return make_err(std::string("interrupted"));
      }
    }
  }

  // True when a read ended because the hook asked to stop.
  bool stopped() const { return stopped_; }

 private:
  int fd_;
  const InterruptionHook& interrupted_;
  bool stopped_ = false;
};

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  std::string text = description != nullptr ? description : "Unknown error";
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

Result<JsonMembers, InitError> read_config_file(std::string_view path,
                                                const InterruptionHook& interrupted) {
  // A C path stops at the first NUL: opening it would open another file than
  // the one named, so such a path is refused before any system call.
  if (path.find('\0') != std::string_view::npos) {
    return make_err(InitError::io("data provided contains a nul byte"));
  }
  std::string c_path(path);
  int fd;
  for (;;) {
    fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) break;
    if (stop_after_interruption(interrupted)) return make_err(InitError::interrupted());
  }
  if (fd < 0) return make_err(InitError::io(os_error_text(errno)));

  bool stopped = false;
  Result<JsonMembers, JsonError> parsed = [&] {
    FileSource source(fd, interrupted);  // closed when the reader is done
    // The size only chooses the first size of the text's block: a file that
    // grows or shrinks meanwhile is read to its end all the same.
    struct stat info;
    const size_t size_hint = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                                 ? size_t(info.st_size)
                                 : 0;
    auto result = JsonMembers::read(source, size_hint);
    stopped = source.stopped();
    return result;
  }();
  if (stopped) return make_err(InitError::interrupted());
  if (!parsed.ok()) return make_err(InitError::json(parsed.error().to_string()));
  return std::move(parsed).value();
}

}  // namespace selvex
