// The programs' messages, each named by its identifier in messages.def.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>

// The three programs, as messages.def and the start (program_start.hpp)
// name them.
enum class Program { kelvorn, drasket, ips_apply };

enum class Message {
#define KELVORN_MESSAGE(identifier, program, text) identifier,
#include "messages.def"
#undef KELVORN_MESSAGE
};

namespace message_list {

struct Entry {
    Program program;
    const char* text;
};

constexpr Entry entries[] = {
#define KELVORN_MESSAGE(identifier, program, text) {Program::program, text},
#include "messages.def"
#undef KELVORN_MESSAGE
};

}  // namespace message_list

// How many messages the list holds; Message values run from 0 below it.
constexpr size_t message_count = std::size(message_list::entries);

// A message's text, as one console line shows it without its CR LF.
constexpr const char* text_of(Message message) {
    return message_list::entries[static_cast<size_t>(message)].text;
}

// The program that prints it.
constexpr Program program_of(Message message) {
    return message_list::entries[static_cast<size_t>(message)].program;
}

// A message that holds a file's name: its text with "%s" replaced by `name`.
inline std::string text_naming(Message message, const std::string& name) {
    std::string text = text_of(message);
    size_t at = text.find("%s");
    return at == std::string::npos ? text : text.replace(at, 2, name);
}

// The same with two names, each "%s" in turn: a name that holds "%s" itself
// is not taken for the next place.
inline std::string text_naming(Message message, const std::string& first,
                               const std::string& second) {
    std::string text = text_of(message);
    size_t at = text.find("%s");
    if (at == std::string::npos) return text;
    text.replace(at, 2, first);
    at = text.find("%s", at + first.size());
    return at == std::string::npos ? text : text.replace(at, 2, second);
}
