#include "config_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "frame.h"

namespace pyselvex {

namespace {

// After a system call was interrupted by a signal: runs the Python signal
// handlers, as the interpreter's own file reading does, so that Ctrl-C can
// end a load that blocks (a FIFO without a writer). True when a handler
// raised; its exception is then pending. The interpreter lock is held for
// the whole load, so the handlers may run here.
bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }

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
      if (errno != EINTR) return selvex::make_err(os_error_text(errno));
      if (signal_handler_raised()) {
        // The reader stops at an error; its text is never shown, since the
        // load ends with the handler's exception instead.
        handler_raised_ = true;
        return selvex::make_err(std::string("interrupted"));
      }
    }
  }

  // True when a read ended because a signal handler raised.
  bool handler_raised() const { return handler_raised_; }

 private:
  int fd_;
  bool handler_raised_ = false;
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
  for (;;) {
    fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) break;
    if (signal_handler_raised()) throw PyErrorPending{};
  }
  if (fd < 0) return selvex::make_err(selvex::InitError::io(os_error_text(errno)));

  bool handler_raised = false;
  selvex::Result<selvex::JsonValue, selvex::JsonError> parsed = [&] {
    FileSource source(fd);  // closed when the reader is done, before mapping
    auto result = selvex::read_json(source);
    handler_raised = source.handler_raised();
    return result;
  }();
  // Not a load error: the handler's exception (still pending) ends the call.
  if (handler_raised) throw PyErrorPending{};
  if (!parsed.ok()) return selvex::make_err(selvex::InitError::json(parsed.error().to_string()));
  return std::move(parsed).value();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace pyselvex
