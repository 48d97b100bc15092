// The library's own source is compiled here, so the entry points below can use its private
// helpers; the build uses this file in its place.
#include "blake3.c"

#include "core/util/blake3_subtrees.h"

size_t drive_blake3_split(blake3_hasher* self, uint8_t const** input, size_t* input_length, size_t most_length,
    drive_blake3_subtree* out, size_t capacity)
{
    uint8_t const* bytes = *input;
    size_t length = *input_length;
    size_t count = 0;
    if (length == 0)
        return 0;
    // A chunk begun by an earlier update is finished first, as the library does.
    if (chunk_state_len(&self->chunk) > 0) {
        size_t take = BLAKE3_CHUNK_LEN - chunk_state_len(&self->chunk);
        if (take > length)
            take = length;
        chunk_state_update(&self->chunk, bytes, take);
        bytes += take;
        length -= take;
        if (length == 0) {
            *input = bytes;
            *input_length = 0;
            return 0;
        }
        output_t output = chunk_state_output(&self->chunk);
        uint8_t chunk_cv[BLAKE3_OUT_LEN];
        output_chaining_value(&output, chunk_cv);
        hasher_push_cv(self, chunk_cv, self->chunk.chunk_counter);
        chunk_state_reset(&self->chunk, self->key, self->chunk.chunk_counter + 1);
    }
    uint64_t counter = self->chunk.chunk_counter;
    while (length > BLAKE3_CHUNK_LEN && count < capacity) {
        size_t subtree_length = round_down_to_power_of_2(length);
        if (subtree_length > most_length)
            subtree_length = most_length;
        uint64_t so_far = counter * BLAKE3_CHUNK_LEN;
        while ((((uint64_t)(subtree_length - 1)) & so_far) != 0)
            subtree_length /= 2;
        if (subtree_length <= BLAKE3_CHUNK_LEN) {
            // A lone chunk is added at once, which keeps the order only before any subtree
            // was handed out; later, the rest is left to the library.
            if (count > 0)
                break;
            blake3_chunk_state chunk_state;
            chunk_state_init(&chunk_state, self->key, self->chunk.flags);
            chunk_state.chunk_counter = counter;
            chunk_state_update(&chunk_state, bytes, subtree_length);
            output_t output = chunk_state_output(&chunk_state);
            uint8_t cv[BLAKE3_OUT_LEN];
            output_chaining_value(&output, cv);
            hasher_push_cv(self, cv, counter);
            counter += 1;
            self->chunk.chunk_counter = counter;
        } else {
            out[count].input = bytes;
            out[count].length = subtree_length;
            out[count].chunk_counter = counter;
            ++count;
            counter += subtree_length / BLAKE3_CHUNK_LEN;
        }
        bytes += subtree_length;
        length -= subtree_length;
    }
    *input = bytes;
    *input_length = length;
    return count;
}

void drive_blake3_compress_subtree(blake3_hasher const* self, drive_blake3_subtree* subtree)
{
    compress_subtree_to_parent_node(subtree->input, subtree->length, self->key, subtree->chunk_counter, self->chunk.flags,
        subtree->cv_pair);
}

void drive_blake3_add_subtrees(blake3_hasher* self, drive_blake3_subtree const* subtrees, size_t count)
{
    for (size_t index = 0; index < count; ++index) {
        drive_blake3_subtree const* subtree = &subtrees[index];
        uint64_t chunks = subtree->length / BLAKE3_CHUNK_LEN;
        uint8_t pair[2 * BLAKE3_OUT_LEN];
        memcpy(pair, subtree->cv_pair, sizeof pair);
        hasher_push_cv(self, pair, subtree->chunk_counter);
        hasher_push_cv(self, &pair[BLAKE3_OUT_LEN], subtree->chunk_counter + chunks / 2);
        self->chunk.chunk_counter = subtree->chunk_counter + chunks;
    }
}
