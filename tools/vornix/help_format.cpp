#include "tools/vornix/help_format.h"

#include <sstream>

namespace vornix::tool {

namespace {

// Where a continued line starts: the second column ("  --size N    Every
// frame ..."), if the line has one near the left, else the line's indent.
size_t continuation_indent(const std::string& line)
{
    constexpr size_t kSecondColumnAtMost = 40;
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) {
        return 0;
    }
    size_t gap = line.find("  ", indent);
    if (gap != std::string::npos && gap < kSecondColumnAtMost) {
        size_t column = line.find_first_not_of(' ', gap);
        if (column != std::string::npos && column <= kSecondColumnAtMost) {
            return column;
        }
    }
    return indent;
}

void wrap_line(const std::string& line, size_t width, std::string& out)
{
    if (line.size() <= width) {
        out += line + "\n";
        return;
    }
    size_t indent = continuation_indent(line);
    std::string rest = line;
    bool first = true;
    while (rest.size() > width) {
        size_t cut = rest.rfind(' ', width);
        size_t start = first ? rest.find_first_not_of(' ') : indent;
        if (cut == std::string::npos || cut <= start) {
            cut = rest.find(' ', width);  // a word longer than the line: let it stand out
            if (cut == std::string::npos) {
                break;
            }
        }
        out += rest.substr(0, rest.find_last_not_of(' ', cut) + 1) + "\n";
        size_t next = rest.find_first_not_of(' ', cut);
        rest = next == std::string::npos ? "" : std::string(indent, ' ') + rest.substr(next);
        first = false;
    }
    if (!rest.empty()) {
        out += rest + "\n";
    }
}

// The first sentence of a command's description: the program's list of
// commands says what each is; `vornix help CMD` says the rest.
std::string first_sentence(const std::string& description)
{
    size_t end = description.find(". ");
    return end == std::string::npos ? description : description.substr(0, end + 1);
}

class WrappingFormatter : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* sub) const override
    {
        constexpr size_t kCommandColumn = 12;  // the names are short
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true), first_sentence(sub->get_description()),
                                 kCommandColumn);
        return out.str();
    }
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override
    {
        return wrap_help(CLI::Formatter::make_help(app, std::move(name), mode));
    }
};

} // namespace

std::string wrap_help(const std::string& text, size_t width)
{
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        wrap_line(line, width, out);
    }
    if (!text.empty() && text.back() != '\n' && !out.empty()) {
        out.pop_back();
    }
    return out;
}

std::shared_ptr<CLI::Formatter> make_help_formatter()
{
    auto formatter = std::make_shared<WrappingFormatter>();
    formatter->column_width(30);
    return formatter;
}

} // namespace vornix::tool
