// The result of a patch made window by window: the new file is made front to
// back in windows that stay in memory while the whole patch goes over them,
// so that each of the target's bytes is read once, each of the result's
// written once, and a record or a run costs memory work, not a system call.
// Each window's target bytes are read into it in one large read and summed;
// every record that lands in it is copied or filled there, in the order the
// records come, so that a later record wins where two overlap; then the
// result's bytes are summed, handed to the undo beside the target's, and
// written. The patch is read through a block of its own at positions, so a
// patch of up to a block is read once, and a longer one once per window.
//
// Where the file system shares extents (platform::share_extents), the new
// file shares the target's first, and only the bytes that records changed
// are written; elsewhere every window is written from memory, where the
// sums have put its bytes already (a copy in the kernel of the windows that
// no record touched measured slower on ext4). A window that lies in a hole of
// the target and that no record touches is neither read nor written, so
// sparse targets stay sparse.
//
// Memory is the window, a second one for the undo's target bytes, and the
// patch's block, whatever the sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform.hpp"
#include "undo.hpp"

// How the pass ended.
enum class PassOutcome {
    made,            // the new file holds the result, its length set
    cut_short,       // the patch ends before its marker
    not_a_length,    // the bytes after the marker are not a 3-byte length
    patch_changed,   // the patch read shorter, or otherwise, on another pass
    target_changed,  // the target read shorter than its length
    out_of_reach,    // a difference lies where no undo record can start
};

struct PassState;
struct PassStateDelete {
    void operator()(PassState* state) const;
};

struct WindowPass {
    // What the pass reads and writes.
    platform::File target;
    int64_t target_length = 0;
    platform::File patch;  // a file that reads at positions, from its header on
    int64_t patch_length = 0;
    platform::File result;       // the new file, empty
    UndoWriter* undo = nullptr;  // the undo, written as the pass goes; none for another output
    size_t window = 0;           // bytes of the new file held at once
    size_t patch_block = 0;      // bytes of the patch held at once
    bool share_extents = true;   // whether the new file may share the target's extents

    // What it found.
    int64_t result_length = 0;
    uint32_t target_crc = 0, result_crc = 0;
    // The new file holds the target's bytes already, as sharing its extents
    // makes it: only what records change is written.
    bool holds_target = false;

    std::unique_ptr<PassState, PassStateDelete> state;
};

// The first window, made in memory while the whole patch is read: the
// patch is checked, and the result's length known, before anything is
// written. `pass.undo` need not be there yet: the undo's target bytes are
// kept for it where `keeps_target`.
PassOutcome check_patch(WindowPass& pass, bool keeps_target);

// The rest, after a check that found nothing: every window written, and
// handed with the target's bytes to the undo, if there is one. Fatal I/O
// failures stop the process where they happen.
PassOutcome make_result(WindowPass& pass);
