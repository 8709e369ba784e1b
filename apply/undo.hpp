// The undo of a run that replaces its target: an SPI patch that, applied to
// the result, gives the target back byte for byte. Its records hold the
// target's bytes wherever the result differs from it and the bytes that the
// run cuts off; its trailer holds the target's length, which cuts a result
// that grew. It is worked out from both files' bytes as they go by, from
// their starts in order (UndoWriter): the window pass hands over each
// window's, and write_undo reads two complete files in large blocks at
// positions, side by side. Either way memory stays the same whatever the
// sizes.
#pragma once

#include <cstdint>
#include <memory>

#include "platform.hpp"

// How the pass over the two files ended.
enum class UndoOutcome {
    written,      // the undo is complete in its file
    same,         // the result is the target, byte for byte: there is nothing to undo
    out_of_reach  // a difference lies where no record can start (a target of 16 MiB or more)
};

struct UndoPass {
    UndoOutcome outcome = UndoOutcome::written;
    uint32_t target_crc = 0;  // CRC-32 of the whole target
    uint32_t result_crc = 0;  // and of the whole result
    int64_t size = 0;         // bytes written to the undo
};

// Whether an undo can give back the length of a target of `target_length`
// bytes that a run makes `result_length` long: the trailer holds lengths
// below 16 MiB, and without it the length must stay.
bool undo_keeps_length(int64_t target_length, int64_t result_length);

struct Undo;
struct UndoDelete {
    void operator()(Undo* undo) const;
};

// The undo written as the two files go by, block by block from their starts
// in order: each call hands over the bytes of both from `at` on, the
// target's `target_count` and the result's `result_count` (fewer at or past
// a file's end). The undo goes to `undo` from its position on, in large
// writes, with a flat memory whatever the sizes.
class UndoWriter {
  public:
    explicit UndoWriter(platform::File undo);
    void compare(int64_t at, const uint8_t* target, size_t target_count, const uint8_t* result,
                 size_t result_count);
    // As compare, for `count` bytes from `at` on that both files hold
    // alike: only those that a record being gathered takes are looked at.
    void same(int64_t at, const uint8_t* bytes, size_t count);
    // Whether a difference lies where no record can start: the rest need
    // not be handed over.
    bool out_of_reach() const;
    // Ends the undo once both files have gone by whole: the last record,
    // "EOF" and, for a target below 16 MiB, its length. Sets the pass's
    // outcome and size (not its sums); an I/O failure returns its code.
    io_status finish(int64_t target_length, int64_t result_length, UndoPass* pass);

  private:
    std::unique_ptr<Undo, UndoDelete> undo_;
};

// Reads `target` and `result` from their starts, at positions (their file
// positions are left alone), and writes the undo to `undo` from its
// position on: "PATCH", the records, "EOF" and, for a target below 16 MiB,
// its length. The sums cover both files whole. An I/O failure returns its
// code with the pass where it got to; `undo` then holds part of a patch.
io_status write_undo(platform::File target, int64_t target_length, platform::File result,
                     int64_t result_length, platform::File undo, UndoPass* pass);
