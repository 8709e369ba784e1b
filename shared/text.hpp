// Texts as the programs show and compare them: 8-bit characters, of which
// only a to z have another letter case. Shared by the services and by the
// platform's look-up of names.
#pragma once

#include <cstddef>
#include <string>

// What the console shows of a text: at most this many characters.
constexpr size_t max_text = 255;

std::string upper_case(const std::string& text);

// The text's first max_text characters, for the console. Names themselves
// are used whole, however long.
std::string cut_text(std::string text);
