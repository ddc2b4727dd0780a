// Whole-number options with one clear message for each kind of mistake:
// not a number, negative, too long to be a number at all, out of range
// (each message gives the range). A mistake is a usage error (exit 2).
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace vornix::tool {

// The value of `text`; throws CLI::ValidationError with the message a
// person reads (CLI11 puts the option's name in front when the throw comes
// from an option's `each` callback).
uint64_t parse_number(const std::string& text, uint64_t min, uint64_t max);

template <class T>
CLI::Option* add_number_option(CLI::App& cmd, const std::string& names, T& target, const std::string& description,
                               uint64_t min, uint64_t max)
{
    CLI::Option* option = cmd.add_option(names);
    option->each([&target, min, max](const std::string& text) { target = static_cast<T>(parse_number(text, min, max)); });
    option->expected(1)->type_name("N")->default_str(std::to_string(target));
    option->description(description + " (" + std::to_string(min) + " to " + std::to_string(max) + ")");
    return option;
}

} // namespace vornix::tool
