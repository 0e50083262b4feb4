#include "config_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace pyselvex {

namespace {

// Owns an open descriptor and closes it on every path; a failing close is
// ignored (the document is already read or the read already failed).
class FileSource final : public selvex::ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::close(fd_); }

  selvex::Result<size_t, std::string> read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t got = ::read(fd_, buffer, size);
      if (got >= 0) return size_t(got);
      if (errno == EINTR) continue;
      return selvex::make_err(os_error_text(errno));
    }
  }

 private:
  int fd_;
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

// GCC 12 reports the JsonValue moved out of the reader's Result as "maybe
// uninitialized" (a known false positive of its variant move).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
selvex::Result<selvex::JsonValue, selvex::InitError> read_config_file(std::string_view path) {
  // A C path stops at the first NUL: opening it would open another file than
  // the one named, so such a path is refused before any system call.
  if (path.find('\0') != std::string_view::npos) {
    return selvex::make_err(selvex::InitError::io("data provided contains a nul byte"));
  }
  std::string c_path(path);
  int fd;
  do {
    fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return selvex::make_err(selvex::InitError::io(os_error_text(errno)));

  selvex::Result<selvex::JsonValue, selvex::JsonError> parsed = [&] {
    FileSource source(fd);  // closed when the reader is done, before mapping
    return selvex::read_json(source);
  }();
  if (!parsed.ok()) return selvex::make_err(selvex::InitError::json(parsed.error().to_string()));
  return std::move(parsed).value();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace pyselvex
