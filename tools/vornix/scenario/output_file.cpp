#include "tools/vornix/scenario/output_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vornix::scenario {

bool write_text_file(const std::string& path, const std::string& text, std::string& error)
{
    errno = 0;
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

} // namespace vornix::scenario
