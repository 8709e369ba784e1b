// drasket: sets a restored program file back to the length stored at the end
// of its SPI patch. Only the patch's last six bytes are read: the "EOF"
// marker and the three-byte length trailer. Names are used as typed. Every
// refusal ends with exit status 1 and leaves both files as they were.
#include <string>

#include "patch_format.hpp"
#include "services.hpp"

namespace {

RecordFile program_file;
RecordFile spi_file;

void print_banner() {
    console_end_line();
    console_line(std::string(75, '-'));
    console_line(" DRASKET");
    console_line(std::string(75, '-'));
    console_end_line();
}

[[noreturn]] void usage_stop() {
    console_line("      Command Syntax :");
    console_end_line();
    console_line("          DRASKET programname spifile");
    console_end_line();
    console_line(" This utility fixes the file lengths of files restored with an SPI patch. The");
    console_line(" file length of the original program file is stored at the end of the SPI file");
    console_line(" by KELVORN.");
    stop_program(1);
}

[[noreturn]] void message_stop(const std::string& line) {
    console_end_line();
    console_line(line);
    stop_program(1);
}

void print_length(const std::string& label, int64_t length) {
    console_write(label);
    console_write_number(length);
    console_end_line();
}

}  // namespace

int main(int argc, char** argv) {
    start_services(argc, argv);
    print_banner();
    if (argument_count() != 2) usage_stop();
    std::string program_name = argument(1);
    std::string spi_name = argument(2);
    console_line("    Program : " + cut_text(program_name));
    console_line("   SPI file : " + cut_text(spi_name));

    // Only a regular file has a length to set; a FIFO is not waited on.
    if (program_file.open(program_name, Accept::regular_file) != io::ok) {
        message_stop("Error opening program file...");
    }
    if (spi_file.open(spi_name) != io::ok) message_stop("Error opening SPI patch file...");
    // Setting the length would pad or cut the SPI patch itself.
    if (platform::same_file(program_name, spi_name)) {
        message_stop("Program and SPI file are the same..");
    }

    // A patch shorter than six bytes puts the position before its start; the
    // seek takes it, and the first read fails.
    spi_file.seek(spi_file.size() - 6);
    PatchField marker = read_field(spi_file, 3);
    if (marker != patch_marker) {
        message_stop("The file " + cut_text(spi_name) + " is not an SPI patch file...");
    }
    int32_t stored_length = read_field(spi_file, 3).value;

    console_end_line();
    print_length("   Length of program file : ", program_file.size());
    print_length("  Length of original file : ", stored_length);
    console_end_line();

    if (program_file.size() == stored_length) {
        console_line("The original and modified program files are the same size.");
        stop_program(0);
    }
    platform::hold_signals();
    program_file.seek(stored_length);
    program_file.truncate_here();
    console_line("Program file successfully truncated...");
    spi_file.close();
    program_file.close();
    stop_program(0);
}
