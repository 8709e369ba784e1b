// kelvorn's run: what start-up hands to the walker, and how a run ends.
#pragma once

#include <cstdint>
#include <string>

#include "services.hpp"

// One run of kelvorn over a program file and an IPS patch.
struct BackupRun {
    std::string program_path;    // the program file's name as typed, for a second pass
    int32_t program_length = 0;  // the program file's length before patching
    int32_t position = 0;        // program-file bytes consumed by the walker
    bool overflow = false;       // a record reaches past the program file's end
    // The program file as its first open found it.
    platform::FileState program_state;

    ByteReader program_stream;
    ByteReader ips_stream;
    ByteWriter output_stream;
};

// How a run ends: the SPI patch in place, or a refusal that leaves the
// output's name as it was. Each step of the run returns one, or nothing when
// the run goes on, and one switch in startup.cpp tells of it and stops.
// Fatal I/O errors end the process where they happen and are none of these.
enum class BackupOutcome {
    // At start-up, with nothing created yet.
    program_refused,  // the program file cannot be opened, or is no regular file
    too_large,        // the program file is longer than an SPI patch can restore
    ips_refused,      // the IPS patch cannot be opened
    same_as_program,  // the output's name reaches the program file
    same_as_ips,      // the output's name is the IPS patch's, or reaches it
    output_refused,   // the output cannot be created

    // Later on, and the program file's change also between its two opens.
    written,           // the SPI patch undoes the IPS patch
    written_past_end,  // and the IPS patch writes past the program file's end
    not_ips,           // no IPS header
    out_of_order,      // a record before the bytes already backed up
    cut_short,         // the patch ends before its marker
    already_applied,   // the program file holds every byte the patch writes
    program_changed,   // the program file was replaced or written meanwhile
    output_taken,      // a file of other contents came under the output name
    no_turn,           // another program kept the turn at the output name
};

// The names of a run as the user reads them (upper-cased) and as typed, with
// which the files are opened and created.
struct RunNames {
    std::string ips_name, output_name;
    std::string ips_path, output_path;
};

// The output's names when none is given: the IPS patch's name up to its
// first ".IPS", then ".SPI"; a name without ".IPS" gets ".IPS" appended for
// the patch itself. The typed names are cut at the same place and keep the
// case the user typed.
RunNames derive_output_name(const std::string& ips_path);

// Whether `now`, the program file's state as another open of it or a later
// look finds it, is what its first open found: otherwise the file was
// replaced, or written while it was read, and the SPI patch would not hold
// its bytes.
bool program_unchanged(const BackupRun& run, const platform::FileState& now);

// Reads the IPS patch from its header to its marker and writes the SPI
// patch: in place under the output's name when the outcome is a written one.
BackupOutcome walk_records(BackupRun& run);
