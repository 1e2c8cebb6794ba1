/*
 * Gathers characters into a line that goes to the descriptor at a newline or a flush; after the
 * first failed write the descriptor is not tried again, and later lines go only to the fallback,
 * if one was given.
 */
#include "Output.h"

#include "UserFiles.h"

#include <cerrno>

namespace xphost {

bool LineOutput::writeOut()
{
    if (!line_.empty() && (error_ != 0 || !writeAll(fd_, line_.data(), line_.size()))) {
        if (error_ == 0)
            error_ = errno;
        if (unwritten_)
            unwritten_(line_);
    }
    line_.clear();
    return writable();
}

LineOutput::int_type LineOutput::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    line_ += traits_type::to_char_type(c);
    if (c == '\n' && !writeOut())
        return traits_type::eof();
    return writable() ? c : traits_type::eof();
}

std::streamsize LineOutput::xsputn(const char *text, std::streamsize size)
{
    // Text after the last newline goes out too: "a\nb" is written whole.
    line_.append(text, static_cast<size_t>(size));
    if (line_.find('\n') != std::string::npos && !writeOut())
        return 0;
    return writable() ? size : 0;
}

int LineOutput::sync()
{
    return writeOut() ? 0 : -1;
}

} // namespace xphost
