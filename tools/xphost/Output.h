// The session's output: written a line at a time straight to a file descriptor, so a line
// is out before the plug-in runs again (a crash loses nothing already said), and the first
// failed write is kept with its reason (a full disk, a closed pipe) for the one line that
// reports it. A line that cannot be written can be handed to another way out instead (the
// session's errors, which the plug-in may have closed the standard error on).
#ifndef XPHOST_OUTPUT_H
#define XPHOST_OUTPUT_H

#include <streambuf>
#include <string>

namespace xphost {

class LineOutput : public std::streambuf {
  public:
    explicit LineOutput(int fd, void (*unwritten)(const std::string &line) = nullptr)
        : fd_(fd), unwritten_(unwritten)
    {
    }
    // The reason the first failed write failed (errno), or 0.
    int error() const { return error_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *text, std::streamsize size) override;
    int sync() override;

  private:
    bool writeOut();
    // Whether what is written still goes somewhere: the descriptor, or the other way out.
    bool writable() const { return error_ == 0 || unwritten_ != nullptr; }
    int fd_;
    void (*unwritten_)(const std::string &line);
    int error_ = 0;
    std::string line_;
};

} // namespace xphost

#endif
