// A watch on this test program's heap: every operator new and delete of the program goes through
// it, so a test can ask what became of particular blocks (a key's buffer, a recording) without
// the code under test knowing. Nothing in it allocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace kalvoora::testing::heap {

// Watches `block`, the buffer of a string that holds `secret` (at most 64 bytes, copied): when
// it is freed, whether its first bytes still were the secret is counted.
void watch_secret(const void* block, std::string_view secret);

struct SecretCounts {
    int watched = 0;               // blocks handed to watch_secret
    int freed = 0;                 // of those, freed since
    int freed_holding_secret = 0;  // of those, freed with the secret still in them
    bool overflowed = false;       // more blocks than the watch holds: the counts are unsure
};
SecretCounts secret_counts();

// From now on, notes every block of at least `min_size` bytes (0: none) and the thread that
// allocated it, until it is freed.
void track_large_blocks(std::size_t min_size);
// Whether a noted block that the calling thread allocated and has not freed starts with
// `prefix`. Only the caller's own blocks are read: their bytes are not written meanwhile.
bool this_thread_holds_block_starting_with(std::string_view prefix);

// Forgets every watch and note.
void reset();

}  // namespace kalvoora::testing::heap
