/*
 * Returns upper-cased or shortened texts by value.
 */
#include "text.hpp"

std::string upper_case(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    }
    return result;
}

std::string cut_text(std::string text) {
    // Without the test, resize would pad shorter texts with zero characters.
    if (text.size() > max_text) text.resize(max_text);
    return text;
}
