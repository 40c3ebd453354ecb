// Readable names for the cases of a parameterised test, in place of
// GoogleTest's bare index (and the raw bytes ctest would show for a struct).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvo::test {

/// The case's label with every run of characters outside [A-Za-z0-9] turned
/// into one "_", then its index, which keeps two cases of one label apart:
/// "host command, pet" at 5 is "host_command_pet_5".
inline std::string case_name(std::string_view label, std::size_t index) {
    std::string name;
    for (char c : label) {
        // Spelled out: isalnum would follow the locale.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    if (!name.empty() && name.back() != '_') name += '_';
    return name + std::to_string(index);
}

}  // namespace morvo::test
