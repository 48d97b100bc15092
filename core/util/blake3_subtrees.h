#pragma once

// Lets the subtrees of one large BLAKE3 update be compressed on several threads. The library
// compresses an update's whole subtrees one after another on the calling thread; these split
// an update the same way, leave each subtree's compression to whichever thread the caller
// picks, and then add the results in order, so the digest is exactly the library's.
//
// Built into the library's own translation unit (its helpers are private to it).

#include <blake3.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t const* input;   // the subtree's bytes, a power of two of whole chunks, at least two
    size_t length;
    uint64_t chunk_counter; // of its first chunk
    uint8_t cv_pair[2 * BLAKE3_OUT_LEN]; // set by drive_blake3_compress_subtree
} drive_blake3_subtree;

// Consumes the front of `*input`: first what finishes a chunk begun earlier and a lone chunk
// that precedes the first subtree (both hashed here), then up to `capacity` subtrees of at most
// `most_length` bytes (a power of two of at least two chunks), written to `out`. Returns how
// many subtrees were written; `*input` and `*input_length` are advanced past all of it. What
// is left (when no more whole subtrees can be taken, or `capacity` was reached) is for a further
// call or for blake3_hasher_update, after drive_blake3_add_subtrees.
size_t drive_blake3_split(blake3_hasher* self, uint8_t const** input, size_t* input_length, size_t most_length,
    drive_blake3_subtree* out, size_t capacity);

// Compresses one subtree; reads `self` only, so any number may run at once.
void drive_blake3_compress_subtree(blake3_hasher const* self, drive_blake3_subtree* subtree);

// Adds the compressed subtrees of the last split, in their order.
void drive_blake3_add_subtrees(blake3_hasher* self, drive_blake3_subtree const* subtrees, size_t count);

#ifdef __cplusplus
}
#endif
