/*
 * Writes a finished text in one go, either to a named file or, for "-", to standard output, and
 * turns a failure into false plus a reason from errno.
 */
#include "tools/vornix/scenario/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vornix::scenario {

namespace {

// The flush belongs to the test: a full disk or closed pipe may show only when the buffer is
// written out.
bool write_standard_output(const std::string& text, std::string& error)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        error = errno != 0 ? std::strerror(errno) : "write failed";
        return false;
    }
    return true;
}

} // namespace

bool write_text_file(const std::string& path, const std::string& text, std::string& error)
{
    if (is_standard_output(path)) {
        return write_standard_output(text, error);
    }
    errno = 0;
    // Truncates, so an older and longer file leaves no tail.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = std::strerror(errno);
        return false;
    }
    out << text;
    out.close();
    if (!out) {
        // The stream keeps no reason; the failed write or close left it in errno.
        error = errno != 0 ? std::strerror(errno) : "write failed";
        return false;
    }
    return true;
}

std::string output_name(const std::string& path) { return is_standard_output(path) ? "standard output" : path; }

} // namespace vornix::scenario
