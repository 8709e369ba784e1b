// kelvorn: writes an SPI patch that undoes an IPS patch.
//
// Start-up shows the banner, takes and checks the names, opens the program
// file and the IPS patch, creates the SPI patch and hands over to the walker.
// Names are shown upper-cased, but files are opened under the names as typed,
// so that they are found on file systems that tell letter case apart. Every
// refusal ends with exit status 1, and none of them changes a file.
#include <string>

#include "backup.hpp"
#include "patch_format.hpp"

BackupRun backup;

namespace {

// Names as the user reads them: upper-cased, and whole, however long; the
// display cuts them.
std::string program_name, ips_name, output_name;
// The same names as typed, used to open and create the files.
std::string ips_path, output_path;

bool has_upper_case(const std::string& text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

void print_rule() {
    console_line(std::string(75, '-'));
}

[[noreturn]] void usage_stop(int status) {
    console_end_line();
    console_line("  Command Syntax:");
    console_end_line();
    console_line("          KELVORN program ipsfile <backupfile>");
    console_end_line();
    console_line("If backup file name is not specified, the file shall be generated with the");
    console_line("IPS filename and an extension of SPI...");
    stop_program(status);
}

// One line and no banner, so that a script can read the version off it.
[[noreturn]] void version_stop() {
    console_line("kelvorn " KELVORN_VERSION);
    stop_program(0);
}

[[noreturn]] void message_stop(const std::string& line) {
    console_line(line);
    stop_program(1);
}

// The output is the IPS patch's name up to its first ".IPS", then ".SPI";
// a name without ".IPS" gets ".IPS" appended for the patch itself. The typed
// names are cut at the same place and keep the case the user typed.
void derive_output_name() {
    std::string typed = ips_path;
    size_t found = ips_name.find(".IPS");
    if (found != std::string::npos) {
        output_name = ips_name.substr(0, found) + ".SPI";
        bool lower = typed.compare(found, 4, ".ips") == 0;
        output_path = typed.substr(0, found) + (lower ? ".spi" : ".SPI");
        return;
    }
    output_name = ips_name + ".SPI";
    ips_name += ".IPS";
    bool lower = !has_upper_case(typed);
    output_path = typed + (lower ? ".spi" : ".SPI");
    ips_path = typed + (lower ? ".ips" : ".IPS");
}

void show_names() {
    console_end_line();
    console_line("    Program filename : " + cut_text(program_name));
    console_line("        IPS filename : " + cut_text(ips_name));
    console_line("     Output filename : " + cut_text(output_name));
    console_end_line();
}

// Only a regular file has a length that the SPI patch can restore: a pipe or
// a device would measure 0 bytes, and restoring that length would empty the
// real file. It is only read: a clean file kept read-only will do.
void measure_program() {
    RecordFile measure;
    if (measure.open(backup.program_path, Access::read_only, FileKind::regular_file) != io::ok) {
        message_stop("Error reading program file...");
    }
    backup.program_state = measure.state();
    int64_t length = measure.size();
    measure.close();
    // A longer file would be restored to a wrong length later on.
    if (length > largest_length) message_stop("Program file is too large for an SPI patch..");
    backup.program_length = static_cast<int32_t>(length);
}

void open_files() {
    measure_program();
    if (backup.program_stream.open(backup.program_path) != io::ok) {
        message_stop("Error reading program file...");
    }
    check_program_unchanged(backup.program_stream.state());
    if (backup.ips_stream.open(ips_path) != io::ok) message_stop("Error reading IPS file...");
    // Replacing the output would destroy an input that it reaches by another
    // name.
    if (platform::same_file(output_path, backup.program_path)) {
        message_stop("Program and output file are the same..");
    }
    if (platform::same_file(output_path, ips_path)) {
        message_stop("IPS and output file are the same..");
    }
    if (backup.output_stream.create(output_path) != io::ok) {
        message_stop("Error writing output file...");
    }
}

}  // namespace

int main(int argc, char** argv) {
    start_services(argc, argv);
    const std::string only = argument_count() == 1 ? argument(1) : "";
    if (only == "--version") version_stop();

    console_end_line();
    print_rule();
    console_line("KELVORN v1.0b");
    print_rule();

    if (only == "--help" || only == "-h") usage_stop(0);
    if (argument_count() < 2 || argument_count() > 3) usage_stop(1);
    backup.program_path = argument(1);
    ips_path = argument(2);
    program_name = upper_case(backup.program_path);
    ips_name = upper_case(ips_path);
    if (argument_count() == 3) {
        output_path = argument(3);
        output_name = upper_case(output_path);
    } else {
        derive_output_name();
    }
    if (ips_name == output_name) {
        console_end_line();
        message_stop("IPS and output file are the same..");
    }
    show_names();
    open_files();
    walk_records();
}
