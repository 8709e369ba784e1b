// kelvorn: writes an SPI patch that undoes an IPS patch.
//
// Start-up takes and checks the names, opens the program file and the IPS
// patch, creates the SPI patch and hands over to the walker; whatever ends
// the run comes back to outcome_stop, which tells of it. Names are shown
// upper-cased, but files are opened under the names as typed, so that they
// are found on file systems that tell letter case apart. Every refusal ends
// with exit status 1, and none of them changes a file.
#include <optional>
#include <string>

#include "backup.hpp"
#include "messages.hpp"
#include "patch_format.hpp"
#include "program_start.hpp"

namespace {

// Only a regular file has a length that the SPI patch can restore: a pipe or
// a device would measure 0 bytes, and restoring that length would empty the
// real file. It is only read: a clean file kept read-only will do.
std::optional<BackupOutcome> measure_program(BackupRun& run) {
    UnbufferedFile measure;
    if (measure.open(run.program_path, Access::read_only, FileKind::regular_file) != io::ok) {
        return BackupOutcome::program_refused;
    }
    run.program_state = measure.state();
    int64_t length = measure.size();
    measure.close();
    // A longer file would be restored to a wrong length later on.
    if (length > largest_length) return BackupOutcome::too_large;
    run.program_length = static_cast<int32_t>(length);
    return std::nullopt;
}

// What the output's name reaches already, looked up as every open looks
// names up, or no file. A name that cannot be looked at now (it is being
// replaced by another run, it may not be read) is left to the create and
// to the comparison at the end, which keep any file that holds something
// else, an input among them.
platform::FileState output_state(const std::string& name) {
    platform::FileState state;
    UnbufferedFile look;
    if (look.open(name, Access::read_only) != io::ok) return state;
    state = look.state();
    look.close();
    return state;
}

// Opens the inputs and creates the output.
std::optional<BackupOutcome> open_files(BackupRun& run, const RunNames& names) {
    if (std::optional<BackupOutcome> refused = measure_program(run)) return refused;
    if (run.program_stream.open(run.program_path) != io::ok) {
        return BackupOutcome::program_refused;
    }
    if (!program_unchanged(run, run.program_stream.state())) {
        return BackupOutcome::program_changed;
    }
    if (run.ips_stream.open(names.ips_path) != io::ok) return BackupOutcome::ips_refused;
    // Replacing the output would destroy an input that it reaches by another
    // name: what the name reaches now is compared with the open inputs.
    platform::FileState output = output_state(names.output_path);
    if (output.same_file_as(run.program_state)) return BackupOutcome::same_as_program;
    if (output.same_file_as(run.ips_stream.state())) return BackupOutcome::same_as_ips;
    if (run.output_stream.create(names.output_path) != io::ok) {
        return BackupOutcome::output_refused;
    }
    return std::nullopt;
}

// The run once its names are shown: the files opened, then the walk.
BackupOutcome back_up(BackupRun& run, const RunNames& names) {
    if (std::optional<BackupOutcome> refused = open_files(run, names)) return *refused;
    return walk_records(run);
}

void print_warning() {
    console_end_line();
    console_line(text_of(Message::kelvorn_warning_1));
    console_line(text_of(Message::kelvorn_warning_2));
    console_line(text_of(Message::kelvorn_warning_3));
    console_line(text_of(Message::kelvorn_warning_4));
    console_end_line();
}

void print_ips_error() {
    console_end_line();
    console_line(text_of(Message::kelvorn_ips_error));
}

// Tells how the run ended and stops. A refusal at start-up has created
// nothing. Every later refusal drops the new SPI patch unwritten, so that
// the output's name keeps what it held and a full medium cannot turn the
// refusal into a fatal stop; a file of other contents under the name has
// had the new one removed already. The files that were only read are left
// to the system, which releases them at the exit; closing them would change
// nothing.
[[noreturn]] void outcome_stop(BackupRun& run, BackupOutcome outcome) {
    switch (outcome) {
        case BackupOutcome::program_refused:
            message_stop(text_of(Message::kelvorn_program_refused));
        case BackupOutcome::too_large:
            message_stop(text_of(Message::kelvorn_too_large));
        case BackupOutcome::ips_refused:
            message_stop(text_of(Message::kelvorn_ips_refused));
        case BackupOutcome::same_as_program:
            message_stop(text_of(Message::kelvorn_same_as_program));
        case BackupOutcome::same_as_ips:
            message_stop(text_of(Message::kelvorn_same_as_ips));
        case BackupOutcome::output_refused:
            message_stop(text_of(Message::kelvorn_output_refused));
        case BackupOutcome::written:
            line_stop(text_of(Message::kelvorn_created), 0);
        case BackupOutcome::written_past_end:
            print_warning();
            stop_program(0);
        case BackupOutcome::output_taken:
            message_stop(text_of(Message::kelvorn_other_contents));
        case BackupOutcome::no_turn:
            console_line(text_of(Message::kelvorn_output_refused));
            break;
        case BackupOutcome::not_ips:
            print_ips_error();
            break;
        case BackupOutcome::out_of_order:
            console_line(text_of(Message::kelvorn_order_error));
            print_ips_error();
            break;
        case BackupOutcome::cut_short:
            console_line(text_of(Message::kelvorn_cut_short));
            print_ips_error();
            break;
        case BackupOutcome::already_applied:
            console_line(text_of(Message::kelvorn_already_applied));
            break;
        case BackupOutcome::program_changed:
            console_line(text_of(Message::kelvorn_program_changed));
            break;
    }
    run.output_stream.discard();
    stop_program(1);
}

}  // namespace

int main(int argc, char** argv) {
    start_program(Program::kelvorn, argc, argv);
    BackupRun run;
    run.program_path = argument(1);
    RunNames names;
    if (argument_count() == 3) {
        names = {upper_case(argument(2)), upper_case(argument(3)), argument(2), argument(3)};
    } else {
        names = derive_output_name(argument(2));
    }
    if (names.ips_name == names.output_name) outcome_stop(run, BackupOutcome::same_as_ips);
    // Names as the user reads them are upper-cased, and whole, however long;
    // the display cuts them.
    show_names({upper_case(run.program_path), names.ips_name, names.output_name});
    outcome_stop(run, back_up(run, names));
}
