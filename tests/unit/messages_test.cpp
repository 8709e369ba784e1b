// The programs' list of messages against the tests' own copy of kelvorn's
// and drasket's console texts: a text changed in the list, one moved to
// another message, or a message of theirs that the copy lacks fails here.
#include "messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "console_text.hpp"

namespace {

using namespace testing_support;

// The whole lines of console text, without their CR LF.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST(MessageList, HoldsKelvornsAndDrasketsTextsAsTheTestsCopyHasThem) {
    // A name, where a message holds one.
    const std::string name = "Some Patch.spi";
    struct Case {
        Message message;
        std::string shown;  // the copy's text that holds it as a whole line
    };
    const Case cases[] = {
        {Message::kelvorn_title, kelvorn_banner()},
        {Message::kelvorn_created, kelvorn_created()},
        {Message::kelvorn_ips_error, kelvorn_ips_error()},
        {Message::kelvorn_order_error, kelvorn_order_error()},
        {Message::kelvorn_cut_short, kelvorn_cut_short()},
        {Message::kelvorn_program_changed, kelvorn_program_changed()},
        {Message::kelvorn_already_applied, kelvorn_already_applied()},
        {Message::kelvorn_other_contents, kelvorn_other_contents()},
        {Message::kelvorn_same_as_ips, kelvorn_same_as_ips()},
        {Message::kelvorn_same_as_program, kelvorn_same_as_program()},
        {Message::kelvorn_program_refused, kelvorn_program_refused()},
        {Message::kelvorn_too_large, kelvorn_too_large()},
        {Message::kelvorn_ips_refused, kelvorn_ips_refused()},
        {Message::kelvorn_output_refused, kelvorn_output_refused()},
        {Message::drasket_title, drasket_banner()},
        {Message::drasket_truncated, drasket_truncated()},
        {Message::drasket_same_size, drasket_same_size()},
        {Message::drasket_not_held, drasket_not_held()},
        {Message::drasket_spi_changed, drasket_spi_changed()},
        {Message::drasket_program_refused, drasket_program_refused()},
        {Message::drasket_spi_refused, drasket_spi_refused()},
        {Message::drasket_same_file, drasket_same_file()},
        {Message::drasket_not_spi, drasket_not_spi(name)},
    };
    std::set<Message> compared;
    for (const Case& c : cases) {
        std::string text = text_naming(c.message, name);
        SCOPED_TRACE(text);
        std::vector<std::string> lines = lines_of(c.shown);
        EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end());
        EXPECT_TRUE(compared.insert(c.message).second) << "compared twice";
    }
    // The warning whole, its lines in the list's order, which kelvorn prints
    // them in and the page's script looks for them in.
    const Message warning[] = {Message::kelvorn_warning_1, Message::kelvorn_warning_2,
                               Message::kelvorn_warning_3, Message::kelvorn_warning_4};
    std::string lines;
    for (Message message : warning) {
        lines += line(text_of(message));
        compared.insert(message);
    }
    EXPECT_EQ(kelvorn_warning(), line() + lines + line());
    for (size_t i = 0; i < message_count; i++) {
        Message message = static_cast<Message>(i);
        if (program_of(message) == Program::ips_apply) continue;
        EXPECT_EQ(compared.count(message), 1u) << "not compared: " << text_of(message);
    }
}

}  // namespace
